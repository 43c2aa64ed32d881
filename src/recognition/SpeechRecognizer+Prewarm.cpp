#include "core/Log.h"
#include "platform/NumberFormat.h"
#include "platform/Unicode.h"
#include "recognition/SpeechRecognizer.h"

namespace vk {

std::string analyzerAssetKey(TranscriberKind kind, const Locale& locale) {
  return std::string(transcriberTypeName(kind)) + "." + unicode::lowercased(locale.identifier());
}

TranscriberModule SpeechRecognizer::prewarmModule(SpeechAnalyzerPrewarmProfile profile) const {
  TranscriberModule module;
  module.locale = normalizedCurrentLocale();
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
    prewarmTask_->cancel();
    prewarmTask_.reset();
  }
  analyzerPrewarmProfile_ = profile;
  log("Pre-warming SpeechAnalyzer...");
  const uint64_t generation = ++prewarmGeneration_;
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  prewarmTask_ = services_.tasks->detach([weak, profile, generation](const CancelToken& token) {
    if (auto self = weak.lock()) self->runPrewarmTask(profile, generation, token);
  });
}

// Runs as a task, off the main thread: recogniser fields change only in the
// main-queue blocks it posts.
void SpeechRecognizer::runPrewarmTask(SpeechAnalyzerPrewarmProfile profile, uint64_t generation,
                                      const CancelToken& token) {
  const TranscriberModule module = prewarmModule(profile);
  auto format = services_.speechAnalysis->bestAvailableAudioFormat({module});
  if (!format) {
    log("Pre-warm: no compatible audio format");
    clearPrewarmTaskLater(generation);
    return;
  }
  try {
    ensureAnalyzerAssets(module, "Pre-warm");
  } catch (const SystemError& error) {
    if (!token.isCancelled()) log("Pre-warm failed: " + error.localizedDescription());
    clearPrewarmTaskLater(generation);
    return;
  }
  if (token.isCancelled()) {
    clearPrewarmTaskLater(generation);
    return;
  }
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  services_.mainQueue->async([weak, profile, format = *format, generation] {
    auto self = weak.lock();
    if (!self) return;
    self->applyPrewarmResult(profile, format);
    log("Pre-warm complete: " + formatFixed(format.sampleRate, 1) + "Hz, " + std::to_string(format.channelCount) + "ch");
    self->clearPrewarmTaskLater(generation);
  });
}

void SpeechRecognizer::applyPrewarmResult(SpeechAnalyzerPrewarmProfile profile, const AudioFormat& format) {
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
  if (resetUpkeep) {
    sessionsSincePrewarm_ = 0;
    recentConfidences_.clear();
  }
  log("SpeechAnalyzer prewarm invalidated: " + reason);
  updateMenuEngineReadiness();
}

void SpeechRecognizer::ensureAnalyzerAssets(const TranscriberModule& module, const std::string& label) {
  const Locale locale = normalizedCurrentLocale();
  const std::string key = analyzerAssetKey(module.kind, locale);
  if (hasEnsuredAssets(key)) return;
  if (auto request = services_.speechAnalysis->assetInstallationRequest({module})) {
    log(label + ": downloading model for " + locale.identifier() + "...");
    request->downloadAndInstall();
  }
  analyzerAssetStateQueue_->sync([this, &key] { analyzerEnsuredAssetKeys_.insert(key); });
}

bool SpeechRecognizer::hasEnsuredAssets(const std::string& assetKey) {
  bool known = false;
  analyzerAssetStateQueue_->sync([&] { known = analyzerEnsuredAssetKeys_.count(assetKey) > 0; });
  return known;
}

}  // namespace vk
