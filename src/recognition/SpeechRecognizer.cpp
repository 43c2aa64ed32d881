/*
 * Builds the recogniser, restores its settings and keeps the published texts in step with the
 * session they belong to. Construction has two steps, because callbacks that hold the object
 * weakly can be hooked up only once a shared_ptr owns it. Session text goes to the published
 * values while its session is current and into the session itself once that is set aside. The
 * menu-bar text follows a single rule over listening state, bridge status and a candidate text.
 * Bridge and authorisation callbacks hop to the main queue before they touch the object.
 */
#include "recognition/SpeechRecognizer.h"
#include "recognition/dual/DualPath.h"

#include "core/Log.h"
#include "core/MainQueueCheck.h"
#include "platform/NumberFormat.h"
#include "platform/Unicode.h"
#include "recognition/ConfidenceSummaryBuilder.h"

namespace vk {

std::shared_ptr<SpeechRecognizer> SpeechRecognizer::create(SpeechRecognizerServices services,
                                                           SpeechRecognizerNeighbours neighbours) {
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<SpeechRecognizer> recognizer(new SpeechRecognizer(std::move(services), std::move(neighbours)));
  // Must follow the line above: weak_from_this() is empty until a shared_ptr owns the object, and
  // every callback hooked up with it would do nothing.
  recognizer->finishConstruction();
  return recognizer;
}

// Members are initialised in declaration order and services_ comes first, so the later
// initialisers read services_ and not the moved-from parameter.
SpeechRecognizer::SpeechRecognizer(SpeechRecognizerServices s, SpeechRecognizerNeighbours parts)
    : services_(std::move(s)),
      textInserter_(std::move(parts.textInserter)),
      vocabularyStore_(std::move(parts.vocabularyStore)),
      languageModelManager_(std::move(parts.languageModelManager)),
      snippetStore_(std::move(parts.snippetStore)),
      sessionStore_(std::move(parts.sessionStore)),
      correctionDetector_(std::move(parts.correctionDetector)),
      appProfileStore_(std::move(parts.appProfileStore)),
      finalOutputProofreader_(std::move(parts.finalOutputProofreader)),
      bridge_(std::move(parts.inputMethodBridge)),
      preCaptureController_(std::make_unique<SpeechRecognizerPreCaptureController>()),
      analyzerAssets_(std::make_shared<AnalyzerAssets>(
          services_.speechAnalysis,
          services_.queues->makeSerialQueue("com.vantrelkesto.speechRecognizer.analyzerAssetState"))),
      dualDeviceDiagnosticsQueue_(
          services_.queues->makeSerialQueue("com.vantrelkesto.speechRecognizer.deviceDiagnostics")),
      deviceDiagnostics_(makeDeviceDiagnostics(services_.audioDevices)) {
  restoreSettings();
}

SpeechRecognizer::~SpeechRecognizer() {
  // The bridge is shared and may outlive this object, so its callback is taken off here.
  if (bridge_) bridge_->setOnStatusTextChange(nullptr);
  // An adopted ring tap sits on the main engine, which goes before the controller.
  preCaptureController_->adoptedPreCaptureTap.remove();
  preCaptureController_->preCaptureTap.remove();
}

void SpeechRecognizer::restoreSettings() {
  Defaults& defaults = *services_.defaults;
  long long remaining = defaults.integer(recognizer_keys::dualClassicFallbackSessionsRemaining);
  if (remaining > 0) {
    // Zeroing the count makes this a one-time clean-up: the next start reads 0 and skips the
    // branch.
    defaults.set(recognizer_keys::dualClassicFallbackSessionsRemaining, 0);
    log("Dual fallback disabled: cleared persisted Classic-only sessions (" + std::to_string(remaining) + ")");
  }
  auto stored = defaults.string(recognizer_keys::dualPrimaryMode);
  auto mode = stored ? dualPrimaryModeFromRawValue(*stored) : std::nullopt;
  // An absent or unrecognised stored value leaves mode empty, which compares unequal and so ends
  // in the dictation transcriber.
  if (mode == DualPrimaryEngineMode::speechTranscriber) {
    dualPrimaryMode_ = DualPrimaryEngineMode::speechTranscriber;
    log("Dual primary recovery: restored the speech transcriber as primary engine from previous run");
  } else {
    dualPrimaryMode_ = DualPrimaryEngineMode::dictationTranscriber;
  }
}

void SpeechRecognizer::finishConstruction() {
  vocabularyLoaded_ = vocabularyStore_->loadedSubject().subscribe([weak = weak_from_this()](const std::monostate&) {
    if (auto self = weak.lock()) self->vocabularyDidLoad();
  });
  if (bridge_) {
    std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
    bridge_->setOnStatusTextChange([weak](const std::optional<std::string>& status) {
      if (auto self = weak.lock()) self->handleBridgeStatusText(status);
    });
  }
  listenForInputStateChanges();
  updateMenuEngineReadiness();
}

// The bridge may call from any thread, and even on the main thread the text
// is applied in a later turn.
void SpeechRecognizer::handleBridgeStatusText(const std::optional<std::string>& status) {
  std::optional<std::string> text;
  if (status) {
    std::string trimmed = unicode::trimmed(*status);
    // A blank status counts as none, so the menu bar falls back to the preview text.
    if (!trimmed.empty()) text = std::move(trimmed);
  }
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  // The trimming above works on local data only; the members are touched inside this block, after
  // the weak pointer is locked.
  services_.mainQueue->async([weak, text] {
    auto self = weak.lock();
    if (!self) return;
    self->liveOutputStatusText_ = text;
    self->refreshMenuBarText();
  });
}

TextProcessor& SpeechRecognizer::textProcessor() {
  if (!textProcessor_) {
    // The raw pointer stays valid: snippetStore_ is const and declared before textProcessor_, so
    // it is destroyed after it. Snippets are fetched at each call, not copied once.
    SnippetLookup* snippets = snippetStore_.get();
    textProcessor_ = std::make_unique<TextProcessor>(*services_.defaults, [snippets] { return snippets->snippets(); });
  }
  return *textProcessor_;
}

void SpeechRecognizer::requestPermissions() {
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  auto mainQueue = services_.mainQueue;
  services_.authorization->requestSpeechRecognition([weak, mainQueue](SpeechAuthorizationStatus status) {
    mainQueue->async([weak, status] {
      if (auto self = weak.lock()) self->isAuthorized_ = status == SpeechAuthorizationStatus::authorized;
    });
  });
  // The answer is dropped, so isAuthorized_ speaks for speech recognition alone and can be true
  // without microphone access.
  services_.authorization->requestMicrophoneAccess([](bool) {});
}

void SpeechRecognizer::reportVocabularyLearned(const std::string& term) const {
  // An unset callback means the report is dropped; the two reports below behave the same way.
  if (onVocabularyLearned_) onVocabularyLearned_(term);
}

void SpeechRecognizer::reportProofreadingNotice(const std::string& notice) const {
  if (onProofreadingNotice_) onProofreadingNotice_(notice);
}

void SpeechRecognizer::reportNotInsertedNotice(const std::string& notice) const {
  if (onNotInsertedNotice_) onNotInsertedNotice_(notice);
}

RecognitionSession* SpeechRecognizer::current(uint64_t session) const {
  // The pointer is borrowed from session_, so look it up again in each later callback instead of
  // keeping it.
  return session_ && session_->id() == session ? session_.get() : nullptr;
}

RecognitionSession* SpeechRecognizer::sessionNumbered(uint64_t session) const {
  if (RecognitionSession* s = current(session)) return s;
  for (const auto& s : setAside_)
    if (s->id() == session) return s.get();
  return nullptr;
}

// MARK: published text

void SpeechRecognizer::setPreviewText(const std::string& text) {
  assignPreviewText(text);
  transcribedText_ = text;
}

void SpeechRecognizer::showSessionText(uint64_t session, const std::string& text) {
  // Text for a number that is neither current nor set aside is dropped, so a late result cannot
  // overwrite a newer session's text.
  if (current(session)) {
    setPreviewText(text);
  } else if (RecognitionSession* s = sessionNumbered(session)) {
    s->setAside(text);
  }
}

const std::string& SpeechRecognizer::transcribedTextOf(const RecognitionSession* session) const {
  // A null session, or one not set aside, reads the published text. The result is a reference into
  // that storage, so copy it before anything changes the text.
  return session && session->isSetAside() ? session->setAsideText() : transcribedText_.value();
}

const std::string& SpeechRecognizer::shownText(uint64_t session) const {
  const RecognitionSession* s = sessionNumbered(session);
  return s && s->isSetAside() ? s->setAsideText() : previewText_.value();
}

void SpeechRecognizer::assignPreviewText(const std::string& text) {
  // Copied, not referenced, because the next line overwrites the value the change check compares
  // with.
  std::string old = previewText_.value();
  previewText_ = text;
  previewTextDidChange(old);
}

// Auto-stop measures idleness by when the words last changed, not the spacing.
void SpeechRecognizer::previewTextDidChange(const std::string& old) {
  if (!isListening_.value() || !session_) return;
  std::string now = unicode::trimmed(previewText_.value());
  // Going from "hello" to "hello " trims to the same words and leaves the idle mark alone, and so
  // does clearing the text.
  if (!now.empty() && now != unicode::trimmed(old)) session_->notePreviewTextChange(services_.clock->now());
}

void SpeechRecognizer::updateMenuBarText(const std::string& candidate) { applyMenuBarRule(candidate); }

void SpeechRecognizer::refreshMenuBarText() { applyMenuBarRule(previewText_.value()); }

void SpeechRecognizer::applyMenuBarRule(const std::string& candidate) {
  // The order of the branches is the priority: not listening clears the text even when a status is
  // set, a status hides the spoken words, and a blank candidate shows nothing.
  if (!isListening_.value()) {
    menuBarText_ = std::string();
  } else if (liveOutputStatusText_.value() && !liveOutputStatusText_.value()->empty()) {
    menuBarText_ = *liveOutputStatusText_.value();
  } else if (!unicode::isBlank(candidate)) {
    menuBarText_ = candidate;
  } else {
    menuBarText_ = std::string();
  }
}

// MARK: settings

void SpeechRecognizer::setLiveOutputEnabled(bool enabled) {
  VK_ASSERT_MAIN_QUEUE(*services_.mainQueue);
  services_.defaults->set(recognizer_keys::liveOutputEnabled, enabled);
  if (!enabled) {
    if (session_) {
      // Blocks new live updates first, then discards the draft still waiting, so that neither goes
      // out after the switch is off.
      session_->setLiveUpdatesAllowed(false);
      session_->drafts().dropPending();
    }
    liveOutputStatusText_ = std::nullopt;
    refreshMenuBarText();
    return;
  }
  // Switching on does not override the session's delivery mode: one in finalInsertOnly still gets
  // no live updates.
  if (session_) session_->setLiveUpdatesAllowed(session_->drafts().mode() != DraftDeliveryMode::finalInsertOnly);
  if (isListening_.value()) refreshMenuBarText();
}

bool SpeechRecognizer::isLiveOutputEnabled() const { return services_.defaults->boolValue(recognizer_keys::liveOutputEnabled); }

bool SpeechRecognizer::isPassivePreCaptureEnabled() const {
  return services_.defaults->boolValue(recognizer_keys::passivePreCaptureEnabled);
}

bool SpeechRecognizer::shouldDeferStopForRecovery() {
  DualPath* dual = session_ ? session_->dual() : nullptr;
  // The engine setting alone is not enough; the current session must also have a DualPath, which
  // then decides.
  return engine_ == SpeechEngine::dual && isListening_.value() && dual && dual->shouldDeferStop();
}

bool SpeechRecognizer::isRuntimeLatencyLoggingEnabled() const {
  // A variable that is set decides alone: "0" turns logging off even when the stored setting is
  // on, and "TRUE" turns it on because the value is lowercased first.
  if (auto value = services_.environment->get(recognizer_keys::runtimeLatencyLoggingEnvironment)) {
    std::string v = unicode::lowercased(*value);
    return v == "1" || v == "true" || v == "yes";
  }
  return services_.defaults->boolValue(recognizer_keys::runtimeLatencyLogging);
}

void SpeechRecognizer::logLatency(const std::string& label, std::optional<uint64_t> sinceUptimeNanoseconds) const {
  if (!isRuntimeLatencyLoggingEnabled()) return;
  if (!sinceUptimeNanoseconds) {
    log("Latency [" + label + "]");
    return;
  }
  // Signed, so a mark from a later clock reading shows as such instead of wrapping.
  double elapsedMs =
      (static_cast<double>(services_.clock->uptimeNanoseconds()) - static_cast<double>(*sinceUptimeNanoseconds)) / 1e6;
  // A mark taken 2,500,000 ns ago gives 2.5 here; one that lies 1,000,000 ns ahead of the clock
  // gives -1.
  log("Latency [" + label + "] +" + formatFixed(elapsedMs, 2) + "ms");
}

namespace {
std::string formattedIn(RecognitionSession& s, const std::string& text, const std::optional<std::string>& classicText,
                        const std::optional<std::string>& classicCapsHint, bool isFinal) {
  // Static, so the empty list is built once and serves each session without a DualPath.
  static const std::vector<std::string> noHints;
  const DualPath* dual = s.dual();
  return reconstructCapsCommands(text, classicText, classicCapsHint, s.caps().forReconstruction(),
                                 dual ? dual->classicResetHints() : noHints, isFinal);
}
}  // namespace

// A primary result's text: the classic side's caps cues applied; a final's
// confidences are kept for the session.
std::string SpeechRecognizer::formatAnalyzerResult(RecognitionSession& session, const AttributedText& text,
                                                   bool isFinal) {
  if (isFinal) {
    // Partial results never reach this, and a final without a summary leaves the confidence kept
    // earlier as it was.
    if (auto summary = confidenceSummary(text)) session.keepFinalConfidence(*summary);
  }
  std::optional<std::string> classicText, capsHint;
  if (const DualPath* dual = session.dual()) {
    // Empty classic text is passed on as none, so the reconstruction can tell a missing classic
    // side from one that has words. The caps hint is treated alike.
    if (!dual->classicText().empty()) classicText = dual->classicText();
    if (!dual->classicCapsHint().empty()) capsHint = dual->classicCapsHint();
  }
  return formattedIn(session, text.characters(), classicText, capsHint, isFinal);
}

}  // namespace vk
