#include "core/Log.h"
#include "core/MainQueueCheck.h"
#include "platform/Unicode.h"
#include "recognition/RecognitionLocale.h"
#include "recognition/SpeechRecognizer.h"
#include "textprocessing/CustomLanguageModelManager.h"

namespace vk {

// The engines whose sessions run the classic recogniser with the custom language model.
bool SpeechRecognizer::usesCustomLanguageModel(SpeechEngine e) {
  return e == SpeechEngine::dual || e == SpeechEngine::classic || e == SpeechEngine::parakeetTDT;
}

std::optional<SpeechAnalyzerPrewarmProfile> SpeechRecognizer::prewarmProfile(SpeechEngine e) const {
  return vk::prewarmProfile(e, dualPrimaryMode_);
}

void SpeechRecognizer::setEngine(SpeechEngine engine) {
  VK_ASSERT_MAIN_QUEUE(*services_.mainQueue);
  const SpeechEngine previous = engine_;
  engine_ = engine;
  engineDidChange(previous);
}

void SpeechRecognizer::engineDidChange(SpeechEngine previous) {
  const SpeechEngine current = engine_;
  auto oldProfile = prewarmProfile(previous);
  auto newProfile = prewarmProfile(current);
  parakeetSessionsSinceRecycle_ = 0;
  recentParakeetEmptyFinals_.clear();

  if (oldProfile != newProfile)
    invalidateAnalyzerPrewarm(std::string("engine profile changed from ") + rawValue(previous) + " to " +
                                  rawValue(current),
                              true);
  if (usesSpeechAnalyzer(current) && newProfile) prewarmSpeechAnalyzer(*newProfile);

  if (current == SpeechEngine::parakeetTDT) {
    prewarmSpeechAnalyzer(SpeechAnalyzerPrewarmProfile::speechTranscriber);
    stopPreCapture(true);
    startLocalAIWarmup();
    runAudioHardwareWarmCycle();
    rearmPassivePreCapture();
  } else {
    refreshLocalAIWarmupStatus();
    stopPreCapture(true);
  }
  if (current == SpeechEngine::dual) runAudioHardwareWarmCycle();

  if (usesCustomLanguageModel(current)) {
    vocabularyStore_->load();
    startLanguageModelPreparation(targetBundleIdentifier(), {}, recognitionLocale());
  }
  updateMenuEngineReadiness();
}

void SpeechRecognizer::refreshCustomLanguageModel(const std::optional<std::string>& bundleID,
                                                  const std::vector<std::string>& profileTerms, const Locale& locale) {
  startLanguageModelPreparation(bundleID, profileTerms, locale);
}

struct SpeechRecognizer::LanguageModelRequest {
  CustomLanguageModelManager::ModelTerms model;
  std::optional<std::string> bundleID;
  std::string locale;
  size_t total = 0;  // terms ranked
};

// A vocabulary may hold millions of terms: they are ranked on another thread,
// over a snapshot rather than a copy, and only the few the model is built
// from come back to the main queue.
void SpeechRecognizer::startLanguageModelPreparation(const std::optional<std::string>& bundleID,
                                                     const std::vector<std::string>& profileTerms,
                                                     const Locale& locale, std::function<void()> done) {
  const uint64_t request = ++languageModelRequests_;
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  services_.tasks->detach([terms = vocabularyStore_->termsSnapshot(), bundleID, profileTerms,
                           identifier = locale.identifier(), mainQueue = services_.mainQueue, weak, request,
                           done = std::move(done)](const CancelToken&) mutable {
    auto model = std::make_shared<LanguageModelRequest>(
        LanguageModelRequest{CustomLanguageModelManager::modelTerms(*terms, bundleID, profileTerms), bundleID,
                             identifier, terms->size() + profileTerms.size()});
    // Whatever the caller waits with is let go on the main queue, not here.
    mainQueue->async([weak, model = std::move(model), request, done = std::move(done)]() mutable {
      auto self = weak.lock();
      if (!self) {
        if (done) done();
        return;
      }
      self->handLanguageModelTerms(request, std::move(model), std::move(done));
    });
  });
}

// A ranking over an older snapshot that finishes after a newer one must not
// undo it: its caller waits on the newer model instead.
void SpeechRecognizer::handLanguageModelTerms(uint64_t request, std::shared_ptr<const LanguageModelRequest> model,
                                              std::function<void()> done) {
  if (request < languageModelHanded_) {
    model = lastLanguageModelRequest_;
  } else {
    languageModelHanded_ = request;
    lastLanguageModelRequest_ = model;
    CustomLanguageModelManager::logModelBound(model->model.terms.size() + model->model.profileTerms.size(),
                                              model->total);
  }
  languageModelManager_->prepare(model->model.terms, model->bundleID, model->model.profileTerms, model->locale,
                                 std::move(done));
}

// The preparation at launch may run before the store has read its file; it
// finds no terms then, so it runs again with them.
void SpeechRecognizer::vocabularyDidLoad() {
  if (!usesCustomLanguageModel(engine_) || vocabularyStore_->vocabularyTerms().empty()) return;
  startLanguageModelPreparation(targetBundleIdentifier(), {}, recognitionLocale());
}

std::optional<std::string> SpeechRecognizer::targetBundleIdentifier() const {
  if (!textInserter_ || !services_.bundleIdentifierForProcess) return std::nullopt;
  auto pid = textInserter_->targetPID();
  if (!pid) return std::nullopt;
  return services_.bundleIdentifierForProcess(*pid);
}

std::optional<std::string> SpeechRecognizer::targetBundleIdentifier(uint64_t session) const {
  const RecognitionSession* s = sessionNumbered(session);
  // A newer session's start has captured its own target since.
  if (!s || !s->isSetAside()) return targetBundleIdentifier();
  if (!s->targetPID() || !services_.bundleIdentifierForProcess) return std::nullopt;
  return services_.bundleIdentifierForProcess(*s->targetPID());
}

// MARK: readiness

void SpeechRecognizer::updateMenuEngineReadiness() {
  if (services_.mainQueue->isMainThread()) {
    menuEngineReadiness_ = readinessForEngine();
    return;
  }
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  services_.mainQueue->async([weak] {
    if (auto self = weak.lock()) self->menuEngineReadiness_ = self->readinessForEngine();
  });
}

AudioInputState SpeechRecognizer::audioInputState() const { return services_.audioDevices->inputState(); }

MenuEngineReadiness SpeechRecognizer::readinessForEngine() const {
  switch (audioInputState()) {
    case AudioInputState::noSoundServer: return MenuEngineReadiness::notReady("No sound server — dictation is off");
    case AudioInputState::noMicrophone: return MenuEngineReadiness::notReady("No microphone — dictation is off");
    case AudioInputState::available: break;
  }
  switch (engine_) {
    case SpeechEngine::dictation:
      return analyzerReady_ ? MenuEngineReadiness::ready() : MenuEngineReadiness::notReady("Preparing Dictation…");
    case SpeechEngine::speechTranscriber:
      return analyzerReady_ ? MenuEngineReadiness::ready()
                           : MenuEngineReadiness::notReady("Preparing SpeechTranscriber…");
    case SpeechEngine::classic: return MenuEngineReadiness::ready();
    case SpeechEngine::dual:
      return analyzerReady_ ? MenuEngineReadiness::ready() : MenuEngineReadiness::notReady("Preparing Dual…");
    case SpeechEngine::parakeetTDT: {
      if (parakeetEngine_) return MenuEngineReadiness::ready();
      std::string status = unicode::trimmed(localAIWarmupStatusText_.value().value_or(""));
      return MenuEngineReadiness::notReady(status.empty() ? "Preparing Local AI…" : status);
    }
  }
  return MenuEngineReadiness::ready();
}

// MARK: Local AI warm-up status

bool SpeechRecognizer::isWaitingForLocalAI() const { return engine_ == SpeechEngine::parakeetTDT && !parakeetEngine_; }

void SpeechRecognizer::clearLocalAIWarmupHint() { localAIWarmupHintWorkItem_.cancel(); }

void SpeechRecognizer::publishLocalAIWarmupStatus(const std::optional<std::string>& status) {
  if (services_.mainQueue->isMainThread()) {
    localAIWarmupStatusText_ = status;
    updateMenuEngineReadiness();
    return;
  }
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  services_.mainQueue->async([weak, status] {
    if (auto self = weak.lock()) self->publishLocalAIWarmupStatus(status);
  });
}

void SpeechRecognizer::updateLocalAIWarmupStatus(const std::optional<std::string>& status, bool scheduleHint) {
  if (!isWaitingForLocalAI()) {
    clearLocalAIWarmupHint();
    publishLocalAIWarmupStatus(std::nullopt);
    return;
  }
  publishLocalAIWarmupStatus(status);
  if (scheduleHint)
    scheduleLocalAIWarmupHint();
  else
    clearLocalAIWarmupHint();
}

void SpeechRecognizer::refreshLocalAIWarmupStatus() {
  if (!isWaitingForLocalAI()) {
    clearLocalAIWarmupHint();
    publishLocalAIWarmupStatus(std::nullopt);
    return;
  }
  std::string status = unicode::trimmed(localAIWarmupStatusText_.value().value_or(""));
  publishLocalAIWarmupStatus(status.empty() ? std::string("Local AI warming…") : status);
}

void SpeechRecognizer::scheduleLocalAIWarmupHint() {
  clearLocalAIWarmupHint();
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  localAIWarmupHintWorkItem_ = services_.mainQueue->asyncAfter(3.0, [weak] {
    auto self = weak.lock();
    if (self && self->isWaitingForLocalAI()) self->publishLocalAIWarmupStatus(std::string("Local AI still warming…"));
  });
}

// MARK: locales

RecognitionLocaleChoice SpeechRecognizer::recognitionLocaleChoice() const {
  return chooseRecognitionLocale(services_.locales->current(), services_.classicSpeech->supportedLocales());
}

Locale SpeechRecognizer::recognitionLocale() const {
  RecognitionLocaleChoice choice = recognitionLocaleChoice();
  return choice.locale.value_or(choice.requested);
}

std::optional<std::string> SpeechRecognizer::recognitionLocaleNotice() const {
  return vk::recognitionLocaleNotice(recognitionLocaleChoice());
}

std::optional<Locale> SpeechRecognizer::resolveClassicLocale() {
  const RecognitionLocaleChoice choice = recognitionLocaleChoice();
  if (!choice.locale) {
    log("Classic: no on-device recognizer for locale " + choice.requested.identifier());
    return std::nullopt;
  }
  if (*choice.locale != choice.requested)
    log("Classic: locale fallback " + choice.requested.identifier() + " -> " + choice.locale->identifier());
  return choice.locale;
}

}  // namespace vk
