#pragma once

// One decoder alone: the analyzer on a pocketsphinx engine of its own, as the
// program makes it for a dictation, fed tap buffers at a microphone's pace
// with its results handled on a main loop, and nothing after its final (no
// decision, no text pipeline, no insertion).

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "SpeechSamples.h"
#include "platform/linux/EventLoop.h"
#include "platform/linux/PocketsphinxEngine.h"
#include "platform/linux/PocketsphinxSpeech.h"

namespace vk::benchsupport {

class BareAnalyzer {
 public:
  using Buffers = std::vector<std::shared_ptr<const PCMBuffer>>;
  struct Wait {
    double afterSpeech = 0;  // from the last speech buffer (the key let go) to the final
    double afterTail = 0;    // from the last tail buffer (the end of input) to the final
    size_t words = 0;
  };

  explicit BareAnalyzer(
      const linux_backend::PocketsphinxSearchSettings& search = linux_backend::PocketsphinxSearchSettings::dictation())
      : main_(std::make_shared<linux_backend::LoopMainQueue>()),
        engine_(linux_backend::PocketsphinxEngine::create(
            [search] {
              return std::make_shared<linux_backend::PocketsphinxDecoderFactory>(
                  linux_backend::PocketsphinxModelPaths::usEnglish(), search);
            },
            queues_)),
        analysis_(main_, engine_) {
    module_.volatileResults = module_.alternativeTranscriptions = module_.transcriptionConfidence = true;
    analysis_.assetInstallationRequest({module_});  // loads the model, as the program's pre-warm does
    engine_->queue()->sync([] {});
  }

  // A dictation of `speech` followed by the `tail` the program records after
  // the key is let go, then the end of input; none when no final came within 30 s.
  std::optional<Wait> dictate(const Buffers& speech, const Buffers& tail, double bufferSeconds) {
    auto analyzer = analysis_.makeAnalyzer(module_);
    auto input = std::make_shared<AudioBufferStream>();
    size_t words = 0;
    bool final = false;
    analyzer->start(input, nullptr);
    analyzer->readResults(
        [&](const TranscriberResult& result) {
          if (result.isFinal) final = true, words = result.text.runs.size();
          return true;
        },
        [&](const std::optional<SystemError>&) { final = true; });
    const auto append = [&](const std::shared_ptr<const PCMBuffer>& buffer) { input->append(buffer); };
    feedInRealTime(*main_, speech, bufferSeconds, append);
    const auto released = std::chrono::steady_clock::now();
    feedInRealTime(*main_, tail, bufferSeconds, append);
    const auto endOfInput = std::chrono::steady_clock::now();
    analyzer->finalizeAndFinishThroughEndOfInput(nullptr);
    if (!main_->runUntil(30, [&] { return final; })) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    const auto seconds = [](auto duration) { return std::chrono::duration<double>(duration).count(); };
    return Wait{seconds(now - released), seconds(now - endOfInput), words};
  }

 private:
  std::shared_ptr<linux_backend::LoopMainQueue> main_;
  linux_backend::ThreadQueueFactory queues_;
  std::shared_ptr<linux_backend::PocketsphinxEngine> engine_;
  linux_backend::PocketsphinxSpeechAnalysis analysis_;
  TranscriberModule module_;
};

}  // namespace vk::benchsupport
