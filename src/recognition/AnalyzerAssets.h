#pragma once

#include <memory>
#include <set>
#include <string>

#include "platform/Locale.h"
#include "platform/MainQueue.h"
#include "platform/SpeechAnalysis.h"

namespace vk {

// The key under which a module's installed assets are remembered:
// "DictationTranscriber.en-us".
std::string analyzerAssetKey(TranscriberKind kind, const Locale& locale);

// Which analyzer modules' assets this run has made sure of. Tasks off the
// main thread hold it, never the recogniser; the keys live on their own
// serial queue. Any thread.
class AnalyzerAssets {
 public:
  AnalyzerAssets(std::shared_ptr<SpeechAnalysis> analysis, std::shared_ptr<SerialQueue> queue)
      : analysis_(std::move(analysis)), queue_(std::move(queue)) {}

  // Installs the module's assets for its locale unless this run already did;
  // may download, so never on the main thread. Throws SystemError.
  void ensure(const TranscriberModule& module, const std::string& label);
  bool has(const std::string& key) const;

 private:
  const std::shared_ptr<SpeechAnalysis> analysis_;
  const std::shared_ptr<SerialQueue> queue_;
  // Only on queue_.
  std::set<std::string> keys_;
};

}  // namespace vk
