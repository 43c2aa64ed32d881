#pragma once

#include <memory>
#include <optional>

#include "platform/AudioBufferStream.h"
#include "platform/SpeechAnalysis.h"
#include "platform/MainQueue.h"

namespace vk {

// The analyzer one session runs (a SpeechAnalyzer session, or Dual's primary):
// its module, the stream the tap feeds it and the task reading its results.
// Owned by the session's engine path, so a session of another engine has none.
struct AnalyzerStream {
  std::shared_ptr<SpeechAnalyzer> analyzer;
  std::optional<TranscriberModule> transcriber;
  std::optional<CancelToken> resultsTask;
  std::shared_ptr<AudioBufferStream> input;
};

}  // namespace vk
