/*
 * Handles a change of engine and the preparation that follows from it: analyzer pre-warm, Local AI
 * warm-up and the custom language model. Vocabulary terms are ranked on a background task, and
 * numbered requests keep an old ranking from replacing a newer one once they return to the main
 * queue. The rest answers questions from the state this leaves behind, such as which terms to use,
 * which application is the target, what readiness the menu shows and which locale applies.
 */
#include "core/Log.h"
#include "core/MainQueueCheck.h"
#include "platform/Unicode.h"
#include "recognition/RecognitionLocale.h"
#include "recognition/SpeechRecognizer.h"
#include "textprocessing/CustomLanguageModelManager.h"
#include "textprocessing/VocabularyStore.h"

namespace vk {

// The engines whose sessions run the classic recogniser with the custom language model.
bool SpeechRecognizer::usesCustomLanguageModel(SpeechEngine e) {
  return e == SpeechEngine::dual || e == SpeechEngine::classic || e == SpeechEngine::parakeetTDT;
}

std::optional<SpeechAnalyzerPrewarmProfile> SpeechRecognizer::prewarmProfile(SpeechEngine e) const {
  return vk::prewarmProfile(e, dualPrimaryMode_);
}

// engine_ is set before engineDidChange(), which reads the new engine from it. Setting the same
// engine again is not skipped: its warm-up steps run once more, though the equal profiles keep the
// analyzer's pre-warm.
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

  // Two engines with the same profile share a pre-warm, so it is thrown away only when the
  // profiles differ. This has to come before the pre-warm calls below, or it would discard what
  // they had just begun.
  if (oldProfile != newProfile)
    invalidateAnalyzerPrewarm(std::string("engine profile changed from ") + rawValue(previous) + " to " +
                                  rawValue(current),
                              true);
  if (usesSpeechAnalyzer(current) && newProfile) prewarmSpeechAnalyzer(*newProfile);

  if (current == SpeechEngine::parakeetTDT) {
    prewarmSpeechAnalyzer(SpeechAnalyzerPrewarmProfile::speechTranscriber);
    // Any running pre-capture is stopped before the hardware cycle, and the passive one is armed
    // last; in the other order the stop would undo the arming.
    stopPreCapture(true);
    startLocalAIWarmup();
    runAudioHardwareWarmCycle();
    rearmPassivePreCapture();
  } else {
    // engine_ is no longer Local AI here, so this clears the warm-up text and cancels the pending
    // hint.
    refreshLocalAIWarmupStatus();
    stopPreCapture(true);
  }
  if (current == SpeechEngine::dual) runAudioHardwareWarmCycle();

  if (usesCustomLanguageModel(current)) {
    // load() comes first because the preparation takes the revision and the snapshot of terms
    // straight away. Terms that arrive later are picked up by vocabularyDidLoad().
    vocabularyStore_->load();
    startLanguageModelPreparation(targetBundleIdentifier(), {}, recognitionLocale());
  }
  // Comes last so that the menu reflects the status and pre-warm changes made above.
  updateMenuEngineReadiness();
}

void SpeechRecognizer::refreshCustomLanguageModel(const std::optional<std::string>& bundleID,
                                                  const std::vector<std::string>& profileTerms, const Locale& locale) {
  startLanguageModelPreparation(bundleID, profileTerms, locale);
}

namespace {
// How many contextual strings a session's classic recogniser is given.
constexpr int contextualStringCount = 100;
}  // namespace

// What one ranking of the vocabulary found, for one application.
struct SpeechRecognizer::VocabularyRanking {
  uint64_t revision = 0;  // of the terms ranked
  std::optional<std::string> bundleID;
  std::vector<std::string> profileTerms;  // as asked for
  CustomLanguageModelManager::ModelTerms model;
  // Worked out only for a vocabulary longer than a model takes.
  std::vector<std::string> contextualStrings;
  size_t total = 0;  // terms ranked

  // The profile terms are compared as a list, so order counts: {"a", "b"} does not answer a
  // request for {"b", "a"}, and the terms are ranked again.
  bool answers(uint64_t rev, const std::optional<std::string>& bundle, const std::vector<std::string>& profile) const {
    return revision == rev && bundleID == bundle && profileTerms == profile;
  }
};

// The locale stays outside the ranking because ranking does not depend on it. A change of locale
// can thus reuse the same ranking for a new model.
struct SpeechRecognizer::LanguageModelRequest {
  std::shared_ptr<const VocabularyRanking> ranking;
  std::string locale;
};

// A vocabulary may hold millions of terms: they are ranked on another thread,
// over a snapshot rather than a copy, and only the few the model is built
// from come back to the main queue. Terms ranked already for the application
// are not ranked again until terms are added or removed: a change of counts
// alone prepares no new model, and neither may it change which terms a model
// of a long vocabulary is built from.
void SpeechRecognizer::startLanguageModelPreparation(const std::optional<std::string>& bundleID,
                                                     const std::vector<std::string>& profileTerms,
                                                     const Locale& locale, std::function<void()> done) {
  // The number is taken when the request is made, so it gives the order of asking however long
  // each ranking takes.
  const uint64_t request = ++languageModelRequests_;
  const uint64_t revision = vocabularyStore_->termsRevision();
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  auto hand = [weak, request](std::shared_ptr<LanguageModelRequest> model, std::function<void()> done) {
    auto self = weak.lock();
    if (!self) {
      // With the recogniser gone there is no model to prepare, but the caller's `done` still runs,
      // so that whoever waits on it is released.
      if (done) done();
      return;
    }
    self->handLanguageModelTerms(request, std::move(model), std::move(done));
  };
  if (lastLanguageModelRequest_ && lastLanguageModelRequest_->ranking->answers(revision, bundleID, profileTerms)) {
    auto model = std::make_shared<LanguageModelRequest>(
        LanguageModelRequest{lastLanguageModelRequest_->ranking, locale.identifier()});
    // Even with a ranking at hand the hand-over is posted, so `done` does not run before this
    // function returns, just as when the terms are ranked afresh.
    services_.mainQueue->async([hand, model = std::move(model), done = std::move(done)]() mutable {
      hand(std::move(model), std::move(done));
    });
    return;
  }
  // The snapshot, the revision and the time are all read here, before the task starts, so they
  // describe the same moment. The ranking then works without touching the store or the recogniser.
  services_.tasks->detach([terms = vocabularyStore_->termsSnapshot(), bundleID, profileTerms, revision,
                           now = services_.clock->now(), identifier = locale.identifier(),
                           mainQueue = services_.mainQueue, hand = std::move(hand),
                           done = std::move(done)](const CancelToken&) mutable {
    auto ranking = std::make_shared<VocabularyRanking>();
    ranking->revision = revision;
    ranking->bundleID = bundleID;
    ranking->profileTerms = profileTerms;
    ranking->model = CustomLanguageModelManager::modelTerms(*terms, bundleID, profileTerms);
    if (terms->size() > CustomLanguageModelManager::maxModelTerms)
      ranking->contextualStrings = VocabularyStore::rankedTerms(*terms, bundleID, contextualStringCount, now);
    ranking->total = terms->size() + profileTerms.size();
    auto model = std::make_shared<LanguageModelRequest>(LanguageModelRequest{std::move(ranking), identifier});
    // The snapshot goes before the hand-over: while it is held, a change to
    // the vocabulary copies the whole list. Whatever the caller waits with is
    // let go on the main queue, not here.
    terms.reset();
    mainQueue->async([hand = std::move(hand), model = std::move(model), done = std::move(done)]() mutable {
      hand(std::move(model), std::move(done));
    });
  });
}

// A ranking over an older snapshot that finishes after a newer one must not
// undo it: its caller waits on the newer model instead.
void SpeechRecognizer::handLanguageModelTerms(uint64_t request, std::shared_ptr<const LanguageModelRequest> model,
                                              std::function<void()> done) {
  // For example, requests 4 and 5 are ranked side by side and 5 finishes first, setting
  // languageModelHanded_ to 5. When 4 arrives, 4 < 5, so its own model is dropped and the last one
  // is used. That one exists, because the other branch sets both fields together.
  if (request < languageModelHanded_) {
    model = lastLanguageModelRequest_;
  } else {
    languageModelHanded_ = request;
    // Compared before the field is overwritten. The test is on the pointer, so a reused ranking,
    // perhaps for another locale, is not logged a second time.
    const bool ranked = !lastLanguageModelRequest_ || lastLanguageModelRequest_->ranking != model->ranking;
    lastLanguageModelRequest_ = model;
    const VocabularyRanking& ranking = *model->ranking;
    if (ranked)
      CustomLanguageModelManager::logModelBound(ranking.model.terms.size() + ranking.model.profileTerms.size(),
                                                ranking.total);
  }
  const VocabularyRanking& ranking = *model->ranking;
  languageModelManager_->prepare(ranking.model.terms, ranking.bundleID, ranking.model.profileTerms, model->locale,
                                 std::move(done));
}

// Returns a reference into the store, into the last ranking or to an empty list, so it should be
// copied or used at once: a change to the vocabulary or a new ranking can invalidate it. A
// vocabulary exactly at the bound still comes back whole.
const std::vector<VocabularyTerm>& SpeechRecognizer::rankedVocabulary() const {
  static const std::vector<VocabularyTerm> none;
  const auto& all = vocabularyStore_->vocabularyTerms();
  if (all.size() <= CustomLanguageModelManager::maxModelTerms) return all;
  return lastLanguageModelRequest_ ? lastLanguageModelRequest_->ranking->model.terms : none;
}

// A short vocabulary is ranked on the spot for the given application. For a long one the argument
// is not used: the strings are those of the last ranking handed over, or none before the first.
std::vector<std::string> SpeechRecognizer::contextualStrings(const std::optional<std::string>& bundleID) const {
  if (vocabularyStore_->vocabularyTerms().size() <= CustomLanguageModelManager::maxModelTerms)
    return vocabularyStore_->topTerms(bundleID, contextualStringCount);
  return lastLanguageModelRequest_ ? lastLanguageModelRequest_->ranking->contextualStrings
                                   : std::vector<std::string>{};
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

// Only a session that has been set aside answers from its own recorded process. A current one, or
// a number that is no longer known, gets the present target.
std::optional<std::string> SpeechRecognizer::targetBundleIdentifier(uint64_t session) const {
  const RecognitionSession* s = sessionNumbered(session);
  // A newer session's start has captured its own target since.
  if (!s || !s->isSetAside()) return targetBundleIdentifier();
  if (!s->targetPID() || !services_.bundleIdentifierForProcess) return std::nullopt;
  return services_.bundleIdentifierForProcess(*s->targetPID());
}

// MARK: readiness

void SpeechRecognizer::updateMenuEngineReadiness() {
  // On the main thread the value is up to date when this returns. From elsewhere it is worked out
  // inside the posted block, so the state it depends on is read on the main queue too.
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
  // The audio input outranks the engine: without a sound server or microphone even a warm engine
  // is reported as not ready.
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
                            : MenuEngineReadiness::notReady("Preparing Speech Transcriber…");
    case SpeechEngine::classic: return MenuEngineReadiness::ready();
    case SpeechEngine::dual:
      return analyzerReady_ ? MenuEngineReadiness::ready() : MenuEngineReadiness::notReady("Preparing Dual…");
    case SpeechEngine::parakeetTDT: {
      if (parakeetEngine_) return MenuEngineReadiness::ready();
      // A missing or blank status falls back to the general text, so the menu does not show an
      // empty reason.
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
    // Set before the readiness is worked out, because readinessForEngine() reads this text for
    // Local AI.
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
  // The engine may have loaded or been switched since the caller composed its status. The given
  // text is then ignored, and both the shown status and the pending hint are cleared.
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
  // Keeps a status that is already showing and fills in the general one only when there is none,
  // so a refresh does not wipe out more specific progress.
  std::string status = unicode::trimmed(localAIWarmupStatusText_.value().value_or(""));
  publishLocalAIWarmupStatus(status.empty() ? std::string("Local AI warming…") : status);
}

void SpeechRecognizer::scheduleLocalAIWarmupHint() {
  // Cancelling first leaves at most one hint pending, and the three seconds count from the latest
  // call.
  clearLocalAIWarmupHint();
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  localAIWarmupHintWorkItem_ = services_.mainQueue->asyncAfter(3.0, [weak] {
    auto self = weak.lock();
    // Checked again when the hint fires, since the engine may have loaded or been changed during
    // the wait.
    if (self && self->isWaitingForLocalAI()) self->publishLocalAIWarmupStatus(std::string("Local AI still warming…"));
  });
}

// MARK: locales

RecognitionLocaleChoice SpeechRecognizer::recognitionLocaleChoice() const {
  return chooseRecognitionLocale(services_.locales->current(), services_.classicSpeech->supportedLocales());
}

Locale SpeechRecognizer::recognitionLocale() const {
  RecognitionLocaleChoice choice = recognitionLocaleChoice();
  // Gives a locale in every case: without a supported match it returns the requested one.
  // resolveClassicLocale() answers nullopt there instead, and its callers then make no recogniser.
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
  // A fallback is logged but still counts as success; only a choice without any locale is a
  // failure.
  if (*choice.locale != choice.requested)
    log("Classic: locale fallback " + choice.requested.identifier() + " -> " + choice.locale->identifier());
  return choice.locale;
}

}  // namespace vk
