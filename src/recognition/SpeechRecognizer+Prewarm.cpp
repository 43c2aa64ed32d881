/*
 * Prepares a speech analyzer module ahead of a session, so that its assets and audio format are in
 * place before dictation begins. A request starts one detached task, which looks up a format,
 * ensures the assets and posts the result to the main queue, where the format, a fresh converter
 * and the ready flag are stored. Invalidation cancels the task and clears that state. A generation
 * number ties each task to its stored handle.
 */
#include "core/Log.h"
#include "platform/NumberFormat.h"
#include "platform/Unicode.h"
#include "recognition/SpeechRecognizer.h"

namespace vk {

TranscriberModule SpeechRecognizer::prewarmModule(SpeechAnalyzerPrewarmProfile profile) const {
  TranscriberModule module;
  module.locale = recognitionLocale();
  module.volatileResults = true;
  if (profile == SpeechAnalyzerPrewarmProfile::dictationTranscriber) {
    module.kind = TranscriberKind::dictation;
    module.punctuation = module.emoji = module.etiquetteReplacements = true;
    module.alternativeTranscriptions = true;
  } else {
    module.kind = TranscriberKind::speech;
  }
  return module;
}

void SpeechRecognizer::prewarmSpeechAnalyzer(SpeechAnalyzerPrewarmProfile profile) {
  if (analyzerReady_ && analyzerPrewarmProfile_ == profile) return;
  if (prewarmTask_) {
    if (analyzerPrewarmProfile_ == profile) {
      log("Pre-warm already in progress; skipping duplicate request");
      return;
    }
    // Cancelling does not interrupt the task body: it reads its token only once the asset step has
    // returned or thrown.
    prewarmTask_->cancel();
    prewarmTask_.reset();
  }
  analyzerPrewarmProfile_ = profile;
  log("Pre-warming the speech recogniser...");
  const uint64_t generation = ++prewarmGeneration_;
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  auto mainQueue = services_.mainQueue;
  // The task holds what it needs, never the recogniser: only the main queue
  // locks it, and the recogniser's fields change only there.
  auto clearTaskLater = [weak, mainQueue, generation] {
    mainQueue->async([weak, generation] {
      auto self = weak.lock();
      // A late cleanup must not drop a newer task's handle. If request 1 is replaced by request 2,
      // the cleanup of 1 finds generation 2 and leaves the handle alone.
      if (self && self->prewarmGeneration_ == generation) self->prewarmTask_.reset();
    });
  };
  // The module is built here, before the task runs, so it carries the locale in force at the time
  // of the request.
  prewarmTask_ = services_.tasks->detach([weak, mainQueue, analysis = services_.speechAnalysis, assets = analyzerAssets_,
                                          module = prewarmModule(profile), profile,
                                          generation, clearTaskLater](const CancelToken& token) {
    auto format = analysis->bestAvailableAudioFormat({module});
    if (!format) {
      log("Pre-warm: no compatible audio format");
      clearTaskLater();
      return;
    }
    try {
      assets->ensure(module, "Pre-warm");
    } catch (const SystemError& error) {
      if (!token.isCancelled()) log("Pre-warm failed: " + error.localizedDescription());
      clearTaskLater();
      return;
    }
    if (token.isCancelled()) {
      clearTaskLater();
      return;
    }
    mainQueue->async([weak, profile, format = *format, generation] {
      auto self = weak.lock();
      if (!self) return;
      self->applyPrewarmResult(profile, format);
      log("Pre-warm complete: " + formatFixed(format.sampleRate, 1) + "Hz, " + std::to_string(format.channelCount) + "ch");
      self->clearPrewarmTaskLater(generation);
    });
  });
}

void SpeechRecognizer::applyPrewarmResult(SpeechAnalyzerPrewarmProfile profile, const AudioFormat& format) {
  // Invalidation empties the stored profile, and an empty optional equals no profile, so a result
  // landing then is dropped, as is one for a profile since replaced.
  if (analyzerPrewarmProfile_ != profile) return;
  analyzerFormat_ = format;
  bufferConverter_ = std::make_shared<BufferConverter>(services_.audioConverters);
  analyzerReady_ = true;
  updateMenuEngineReadiness();
}

void SpeechRecognizer::clearPrewarmTaskLater(uint64_t generation) {
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  services_.mainQueue->async([weak, generation] {
    auto self = weak.lock();
    if (self && self->prewarmGeneration_ == generation) self->prewarmTask_.reset();
  });
}

void SpeechRecognizer::invalidateAnalyzerPrewarm(const std::string& reason, bool resetUpkeep) {
  if (prewarmTask_) {
    prewarmTask_->cancel();
    prewarmTask_.reset();
  }
  analyzerReady_ = false;
  analyzerFormat_.reset();
  bufferConverter_.reset();
  analyzerPrewarmProfile_.reset();
  // Resetting puts the periodic renewal 25 counted sessions away again and makes the confidence
  // check wait for five new averages; otherwise both carry on from where they were.
  if (resetUpkeep) {
    sessionsSincePrewarm_ = 0;
    recentConfidences_.clear();
  }
  log("Transcriber prewarm invalidated: " + reason);
  updateMenuEngineReadiness();
}

}  // namespace vk
