#include "recognition/SpeechRecognizer.h"

#include "core/Log.h"
#include "platform/Unicode.h"

namespace vk {

std::shared_ptr<SpeechRecognizer> SpeechRecognizer::create(SpeechRecognizerServices services) {
  std::shared_ptr<SpeechRecognizer> recognizer(new SpeechRecognizer(std::move(services)));
  recognizer->finishConstruction();
  return recognizer;
}

// Members are created in declaration order: the collaborators 1 to 8, then the
// plain fields with their queues, then the published properties.
SpeechRecognizer::SpeechRecognizer(SpeechRecognizerServices s)
    : services(std::move(s)),
      textInserter(services.makeTextInserter ? services.makeTextInserter() : nullptr),
      vocabularyStore(std::make_unique<VocabularyStore>(services.folders->applicationSupport(), services.diskWriteQueue,
                                                        services.clock)),
      languageModelManager(std::make_shared<CustomLanguageModelManager>(
          services.languageModelBuilder, CustomLanguageModelManager::defaultModelDir(*services.folders))),
      snippetStore(std::make_unique<SnippetStore>(services.folders->applicationSupport(), services.diskWriteQueue,
                                                  services.clock)),
      sessionStore(std::make_unique<SessionStore>(services.folders->applicationSupport(), services.diskWriteQueue,
                                                  services.clock)),
      correctionDetector(std::make_shared<CorrectionDetector>(services.mainQueue, services.pasteboard, services.clock)),
      appProfileStore(std::make_unique<AppProfileStore>(services.folders->applicationSupport(), services.diskWriteQueue,
                                                        services.clock, services.defaults)),
      finalOutputProofreader(FinalOutputProofreader::create(
          services.defaults, std::make_shared<FoundationModelProofreader>(services.languageModel), *services.queues,
          services.mainQueue, services.clock)),
      analyzerAssetStateQueue(services.queues->makeSerialQueue("com.vantrelkesto.speechRecognizer.analyzerAssetState")),
      dualDeviceDiagnosticsQueue(services.queues->makeSerialQueue("com.vantrelkesto.speechRecognizer.deviceDiagnostics")) {
  draftController = std::make_unique<SpeechRecognizerDraftController>(
      services.makeInputMethodBridge ? services.makeInputMethodBridge() : nullptr);
  preCaptureController = std::make_unique<SpeechRecognizerPreCaptureController>();
  restoreSettings();
}

SpeechRecognizer::~SpeechRecognizer() {
  if (draftController && draftController->bridge) draftController->bridge->setOnStatusTextChange(nullptr);
}

void SpeechRecognizer::restoreSettings() {
  Defaults& defaults = *services.defaults;
  long long remaining = defaults.integer(recognizer_keys::dualClassicFallbackSessionsRemaining);
  if (remaining > 0) {
    defaults.set(recognizer_keys::dualClassicFallbackSessionsRemaining, 0);
    log("Dual fallback disabled: cleared persisted Classic-only sessions (" + std::to_string(remaining) + ")");
  }
  auto stored = defaults.string(recognizer_keys::dualPrimaryMode);
  auto mode = stored ? dualPrimaryModeFromRawValue(*stored) : std::nullopt;
  if (mode == DualPrimaryEngineMode::speechTranscriber) {
    dualPrimaryMode = DualPrimaryEngineMode::speechTranscriber;
    log("Dual primary recovery: restored SpeechTranscriber mode from previous run");
  } else {
    dualPrimaryMode = DualPrimaryEngineMode::dictationTranscriber;
  }
}

void SpeechRecognizer::finishConstruction() {
  if (draftController->bridge) {
    std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
    draftController->bridge->setOnStatusTextChange([weak](const std::optional<std::string>& status) {
      if (auto self = weak.lock()) self->handleBridgeStatusText(status);
    });
  }
  updateMenuEngineReadiness();
}

// The bridge may call from any thread, and even on the main thread the text
// is applied in a later turn.
void SpeechRecognizer::handleBridgeStatusText(const std::optional<std::string>& status) {
  std::optional<std::string> text;
  if (status) {
    std::string trimmed = unicode::trimmed(*status);
    if (!trimmed.empty()) text = std::move(trimmed);
  }
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  services.mainQueue->async([weak, text] {
    auto self = weak.lock();
    if (!self) return;
    self->liveOutputStatusText = text;
    self->refreshMenuBarText();
  });
}

TextProcessor& SpeechRecognizer::textProcessor() {
  if (!textProcessor_) {
    SnippetStore* snippets = snippetStore.get();
    textProcessor_ = std::make_unique<TextProcessor>(*services.defaults, [snippets] { return snippets->snippets(); });
  }
  return *textProcessor_;
}

void SpeechRecognizer::requestPermissions() {
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  auto mainQueue = services.mainQueue;
  services.authorization->requestSpeechRecognition([weak, mainQueue](SpeechAuthorizationStatus status) {
    mainQueue->async([weak, status] {
      if (auto self = weak.lock()) self->isAuthorized = status == SpeechAuthorizationStatus::authorized;
    });
  });
  services.authorization->requestMicrophoneAccess([](bool) {});
}

void SpeechRecognizer::setListening(bool listening) {
  listening_ = listening;
  isListening = listening;
}

// MARK: published text

void SpeechRecognizer::setPreviewText(const std::string& text) {
  assignPreviewText(text);
  transcribedText = text;
}

void SpeechRecognizer::assignPreviewText(const std::string& text) {
  std::string old = previewText_.value();
  previewText_ = text;
  previewTextDidChange(old);
}

// Auto-stop measures idleness by when the words last changed, not the spacing.
void SpeechRecognizer::previewTextDidChange(const std::string& old) {
  if (!isListening.value()) return;
  std::string now = unicode::trimmed(previewText_.value());
  if (!now.empty() && now != unicode::trimmed(old)) lastPreviewTextChangeTime = services.clock->now();
}

void SpeechRecognizer::updateMenuBarText(const std::string& candidate) { applyMenuBarRule(candidate); }

void SpeechRecognizer::refreshMenuBarText() { applyMenuBarRule(previewText_.value()); }

void SpeechRecognizer::applyMenuBarRule(const std::string& candidate) {
  if (!isListening.value()) {
    menuBarText = std::string();
  } else if (liveOutputStatusText.value() && !liveOutputStatusText.value()->empty()) {
    menuBarText = *liveOutputStatusText.value();
  } else if (!unicode::isBlank(candidate)) {
    menuBarText = candidate;
  } else {
    menuBarText = std::string();
  }
}

// MARK: settings

void SpeechRecognizer::setLiveOutputEnabled(bool enabled) {
  services.defaults->set(recognizer_keys::liveOutputEnabled, enabled);
  if (!enabled) {
    allowLiveUpdates = false;
    draftController->dropPendingLiveUpdates();
    liveOutputStatusText = std::nullopt;
    refreshMenuBarText();
    return;
  }
  allowLiveUpdates = draftController->activeDraftDeliveryMode != DraftDeliveryMode::finalInsertOnly;
  if (isListening.value()) refreshMenuBarText();
}

bool SpeechRecognizer::isLiveOutputEnabled() const { return services.defaults->boolValue(recognizer_keys::liveOutputEnabled); }

bool SpeechRecognizer::isPassivePreCaptureEnabled() const {
  return services.defaults->boolValue(recognizer_keys::passivePreCaptureEnabled);
}

bool SpeechRecognizer::shouldDeferStopForRecovery() {
  if (engine != SpeechEngine::dual || !isListening.value() || !dualStartupRecoveryInFlight ||
      !dualStartupRecoveryDeferralDeadlineUptime)
    return false;
  if (*dualStartupRecoveryDeferralDeadlineUptime > services.clock->uptimeNanoseconds()) return true;
  dualStartupRecoveryInFlight = false;
  dualStartupRecoveryDeferralDeadlineUptime.reset();
  return false;
}

void SpeechRecognizer::resolveDualStartupRecovery(const std::string& reason) {
  if (!dualStartupRecoveryInFlight && !dualStartupRecoveryDeferralDeadlineUptime) return;
  dualStartupRecoveryInFlight = false;
  dualStartupRecoveryDeferralDeadlineUptime.reset();
  verboseLog("Dual startup recovery resolved: " + reason);
}

bool SpeechRecognizer::isRuntimeLatencyLoggingEnabled() const {
  if (auto value = services.environment->get(recognizer_keys::runtimeLatencyLoggingEnvironment)) {
    std::string v = unicode::lowercased(*value);
    return v == "1" || v == "true" || v == "yes";
  }
  return services.defaults->boolValue(recognizer_keys::runtimeLatencyLogging);
}

void SpeechRecognizer::logLatency(const std::string& label, std::optional<uint64_t> sinceUptimeNanoseconds) const {
  if (!isRuntimeLatencyLoggingEnabled()) return;
  if (!sinceUptimeNanoseconds) {
    log("Latency [" + label + "]");
    return;
  }
  // Signed, so a mark from a later clock reading shows as such instead of wrapping.
  double elapsedMs =
      (static_cast<double>(services.clock->uptimeNanoseconds()) - static_cast<double>(*sinceUptimeNanoseconds)) / 1e6;
  log("Latency [" + label + "] +" + formatFixed(elapsedMs, 2) + "ms");
}

std::string SpeechRecognizer::formattedText(const std::string& text, const std::optional<std::string>& classicText,
                                            const std::optional<std::string>& classicCapsHint, bool isFinal) {
  return reconstructCapsCommands(text, classicText, classicCapsHint,
                                 CapsCommandCache{cachedCapsTrigger, cachedCapsOff, cachedCapsNewlineBefore},
                                 classicResetHints, isFinal);
}

}  // namespace vk
