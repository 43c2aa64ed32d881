#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/DiskWriteQueue.h"
#include "finalization/ConfidenceSummary.h"
#include "finalization/FinalOutputProofreader.h"
#include "insertion/IMKTextInsertionBridge.h"
#include "insertion/TextInserter.h"
#include "localai/ParakeetEngine.h"
#include "platform/AudioBufferStream.h"
#include "platform/AudioConverter.h"
#include "platform/AudioDevices.h"
#include "platform/AudioEngine.h"
#include "platform/Authorization.h"
#include "platform/ClassicSpeech.h"
#include "platform/Clock.h"
#include "platform/Defaults.h"
#include "platform/Environment.h"
#include "platform/LanguageModel.h"
#include "platform/LanguageModelBuilder.h"
#include "platform/Locale.h"
#include "platform/MainQueue.h"
#include "platform/Pasteboard.h"
#include "platform/Published.h"
#include "platform/SpeechAnalysis.h"
#include "recognition/AudioTapGuard.h"
#include "recognition/BufferConverter.h"
#include "recognition/CapsCommandReconstruction.h"
#include "recognition/Neighbours.h"
#include "recognition/SessionTelemetry.h"
#include "recognition/SpeechEngine.h"
#include "recognition/SpeechRecognizerDraftController.h"
#include "recognition/SpeechRecognizerPreCaptureController.h"
#include "textprocessing/AppProfileStore.h"
#include "textprocessing/CorrectionDetector.h"
#include "textprocessing/CustomLanguageModelManager.h"
#include "textprocessing/SessionStore.h"
#include "textprocessing/SnippetStore.h"
#include "textprocessing/TextProcessor.h"
#include "textprocessing/VocabularyStore.h"

namespace vk {

// Settings and environment the recogniser reads.
namespace recognizer_keys {
constexpr const char* liveOutputEnabled = "speechRecognizer.liveOutputEnabled";
constexpr const char* passivePreCaptureEnabled = "speechRecognizer.passivePreCaptureEnabled";
constexpr const char* runtimeLatencyLogging = "speechRecognizer.runtimeLatencyLogging";
constexpr const char* runtimeLatencyLoggingEnvironment = "VANTREL_KESTO_RUNTIME_LATENCY_LOGGING";
constexpr const char* dualClassicFallbackSessionsRemaining = "speechRecognizer.dualClassicFallbackSessionsRemaining";
constexpr const char* dualPrimaryMode = "speechRecognizer.dualPrimaryMode";
constexpr const char* accuracyOverSpeed = "speechRecognizer.accuracyOverSpeed";
}  // namespace recognizer_keys

// The level of a tap buffer's first channel.
struct BufferLevel {
  float rms = 0;
  float peak = 0;
};
// 32-bit float, 16-bit and 32-bit integer samples; (0, 0) for an empty buffer,
// any other format or missing channel data. Any thread.
BufferLevel measureBufferLevel(const PCMBuffer& buffer);

// What a tap learns from one buffer's level.
struct CaptureLevel {
  bool isSpeech = false;
  float rms = 0;
  float peak = 0;
};

// What the recogniser is built from: the platform, the process-wide queues and
// stores' disk queue, and the neighbours other subsystems build.
struct SpeechRecognizerServices {
  std::shared_ptr<MainQueue> mainQueue;
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<QueueFactory> queues;
  std::shared_ptr<TaskRunner> tasks;
  std::shared_ptr<Defaults> defaults;
  std::shared_ptr<const Environment> environment;
  std::shared_ptr<const Folders> folders;
  std::shared_ptr<DiskWriteQueue> diskWriteQueue;
  std::shared_ptr<Pasteboard> pasteboard;
  std::shared_ptr<LanguageModelBuilder> languageModelBuilder;
  std::shared_ptr<LanguageModel> languageModel;
  std::shared_ptr<AudioEngineFactory> audioEngines;
  std::shared_ptr<AudioConverterFactory> audioConverters;
  std::shared_ptr<AudioDevices> audioDevices;
  std::shared_ptr<ClassicSpeech> classicSpeech;
  std::shared_ptr<SpeechAnalysis> speechAnalysis;
  std::shared_ptr<LocaleSource> locales;
  std::shared_ptr<Authorization> authorization;
  // Neighbours built by their own subsystems.
  std::function<std::shared_ptr<TextInserter>()> makeTextInserter;
  std::function<std::shared_ptr<IMKTextInsertionBridge>()> makeInputMethodBridge;
  std::function<std::shared_ptr<ParakeetEngine>()> makeParakeetEngine;
  // The bundle identifier of the running application with that process identifier.
  std::function<std::optional<std::string>(int32_t pid)> bundleIdentifierForProcess;
};

// The one object that owns everything a dictation session needs: the audio
// engine and its tap, the recognisers of every engine, the live-draft
// machinery, the stores, the final-output proofreader and the text inserter.
// Its published properties are what the menu shows; its callbacks report
// upward. One per process, created by the coordinator, never released.
//
// Threads: everything lives on the main thread except what the audio tap
// blocks write, which is in `TapState` behind `tapStateLock_` or in atomics,
// and the device-listener blocks, which run on their diagnostics queue.
//
// The class is split by concern over several files: SpeechRecognizer.cpp (the
// object, published text, settings), +Engines (engines and readiness),
// +Prewarm (analyzer pre-warm), +Devices (device diagnostics), +Telemetry,
// +Capture (pre-capture, audio-engine helpers, capture level), +Session (start
// and stop, warm-up gate, upkeep), +Classic (classic session), +StopPaths
// (engine stops, safety timer, Dual fast finalise), +AutoStop, +LiveDraft,
// +StopCommand, +StandIns (what later session paths replace).
class SpeechRecognizer : public std::enable_shared_from_this<SpeechRecognizer> {
 public:
  static std::shared_ptr<SpeechRecognizer> create(SpeechRecognizerServices services);
  ~SpeechRecognizer();
  SpeechRecognizer(const SpeechRecognizer&) = delete;
  SpeechRecognizer& operator=(const SpeechRecognizer&) = delete;

  // The platform and process services it was built with.
  const SpeechRecognizerServices services;

  // MARK: owned collaborators, in the order they are created

  std::shared_ptr<TextInserter> textInserter;
  const std::unique_ptr<VocabularyStore> vocabularyStore;
  const std::shared_ptr<CustomLanguageModelManager> languageModelManager;
  const std::unique_ptr<SnippetStore> snippetStore;
  const std::unique_ptr<SessionStore> sessionStore;
  const std::shared_ptr<CorrectionDetector> correctionDetector;
  const std::unique_ptr<AppProfileStore> appProfileStore;
  const std::shared_ptr<FinalOutputProofreader> finalOutputProofreader;
  AudioTapGuard inputTapGuard;
  std::unique_ptr<SpeechRecognizerDraftController> draftController;
  std::unique_ptr<SpeechRecognizerPreCaptureController> preCaptureController;

  // Created on first use on `snippetStore`, then kept.
  TextProcessor& textProcessor();
  // Set by the owner; finalisation's services to the session paths.
  std::shared_ptr<SessionFinalization> finalization;

  // MARK: published properties (main thread)

  Published<bool> isListening{false};
  const std::string& previewText() const { return previewText_.value(); }
  [[nodiscard]] Subscription subscribePreviewText(Subject<std::string>::Receiver receiver) {
    return previewText_.subscribe(std::move(receiver));
  }
  Published<std::string> transcribedText{std::string()};
  Published<std::string> menuBarText{std::string()};
  Published<std::optional<std::string>> liveOutputStatusText{std::nullopt};
  Published<std::optional<std::string>> localAIWarmupStatusText{std::nullopt};
  Published<MenuEngineReadiness> menuEngineReadiness{MenuEngineReadiness::notReady("Preparing Dual…")};
  Published<bool> isAuthorized{false};
  Published<float> audioLevel{0.0f};

  // MARK: callbacks the owners set

  std::function<void(const std::string& term)> onVocabularyLearned;
  std::function<void(const std::string& notice)> onProofreadingNotice;
  std::set<std::string> shownProofreadingNoticeKeys;
  std::function<void()> onCaptureBecameActive;
  std::function<void()> onRecoveryWillRestart;
  std::function<void()> onInternalStop;

  // MARK: operations on the object's state (main thread unless said otherwise)

  // Speech-recognition authorisation, then microphone access without waiting.
  void requestPermissions();
  // previewText = text (with its change check), then transcribedText = text.
  void setPreviewText(const std::string& text);
  // Sets the menu-bar text from a candidate by the menu-bar rule.
  void updateMenuBarText(const std::string& candidate);
  void refreshMenuBarText();
  // The menu's Live Output switch.
  void setLiveOutputEnabled(bool enabled);
  bool isLiveOutputEnabled() const;
  bool isPassivePreCaptureEnabled() const;
  // Whether the coordinator should hold back a hotkey stop while a Dual
  // startup recovery is under way.
  bool shouldDeferStopForRecovery();
  void resolveDualStartupRecovery(const std::string& reason);
  // Any thread.
  bool isRuntimeLatencyLoggingEnabled() const;
  void logLatency(const std::string& label, std::optional<uint64_t> sinceUptimeNanoseconds) const;

  // Caps-command reconstruction of a primary result with the session's caches.
  std::string formattedText(const std::string& text, const std::optional<std::string>& classicText,
                            const std::optional<std::string>& classicCapsHint, bool isFinal);

  // MARK: engines and readiness

  std::optional<SpeechAnalyzerPrewarmProfile> prewarmProfile(SpeechEngine engine) const;
  // After `engine` was assigned: pre-warm, Local AI, pre-capture, language model, readiness.
  void engineDidChange(SpeechEngine previous);
  // Any thread; the value is computed and published on the main thread.
  void updateMenuEngineReadiness();
  MenuEngineReadiness readinessForEngine() const;
  // Any thread.
  void publishLocalAIWarmupStatus(const std::optional<std::string>& status);
  void updateLocalAIWarmupStatus(const std::optional<std::string>& status, bool scheduleHint);
  void refreshLocalAIWarmupStatus();
  void scheduleLocalAIWarmupHint();
  // Starts the custom language model's preparation with the current vocabulary.
  void refreshCustomLanguageModel(const std::optional<std::string>& bundleID, const std::vector<std::string>& profileTerms,
                                  const Locale& locale);
  // The locale a session of that engine recognises in.
  Locale recognitionLocale(SpeechEngine engine);
  // The locale for a classic recogniser: the current one, else "en-US" when
  // allowed for an English locale; none with a log line.
  std::optional<Locale> resolveClassicLocale(bool allowEnglishFallback);
  // The user's current locale with its identifier normalised.
  Locale normalizedCurrentLocale() const;
  // The bundle identifier of the application the text inserter captured.
  std::optional<std::string> targetBundleIdentifier() const;

  // MARK: analyzer pre-warm

  void prewarmSpeechAnalyzer(SpeechAnalyzerPrewarmProfile profile);
  void invalidateAnalyzerPrewarm(const std::string& reason, bool resetUpkeep);
  // Makes sure the module's assets are installed; from a task, throws SystemError.
  void ensureAnalyzerAssets(const TranscriberModule& module, const std::string& label);
  // For inspection: whether the asset key was ensured in this run.
  bool hasEnsuredAssets(const std::string& assetKey);

  // MARK: audio devices

  void installDefaultDeviceListeners(uint64_t session, int attempt);
  void removeDefaultDeviceListeners();
  // On the diagnostics queue.
  void logDefaultDeviceChange(const std::string& event);

  // MARK: pre-capture and audio engine

  void stopPreCapture(bool clearSamples);
  void rearmPassivePreCapture();
  void runAudioHardwareWarmCycle();
  void startLocalAIWarmup();

  // MARK: session start and stop

  // Starts a session; false when one is already listening. Called by the coordinator.
  bool startListening();
  // Ends capture and hands the session to its engine's stop path; nothing
  // when no session is listening.
  void stopListening();
  // Audio thread: the first real audio of the session arrived.
  void signalCaptureBecameActive(uint64_t session, const std::string& label);
  // Stops, resets and drops the audio engine (released a second later).
  void resetAudioEngine();
  // The engine-specific capture of the session.
  void startEngineSession(uint64_t session);
  // Whether the session's start waits (at most 0.5 s) for the custom language model.
  bool needsLanguageModelWarmup(const std::optional<std::string>& bundleID,
                                const std::vector<std::string>& profileTerms) const;
  void warmUpLanguageModelThenStart(uint64_t session, const std::optional<std::string>& bundleID,
                                    const std::vector<std::string>& profileTerms);
  // Drops the Local AI engine (its child goes with it) and warms a new one.
  void recycleParakeetProcess(const std::string& reason);
  // The recogniser ends the session by itself: stop, then `onInternalStop`.
  void stopInternally();

  // MARK: classic session

  void startClassicSession(uint64_t session, bool classicOnlyFallback);
  // A spoken formatting command ("caps on", "new line", ...) as a plain substring.
  static bool containsFormattingCommandCue(const std::string& text);
  // The text that stands for one classic result.
  static std::string classicResultText(const ClassicRecognitionResult& result);

  // MARK: capture level and the custom language model of a session

  // Audio thread: measures the buffer, publishes the level on the main queue
  // and stamps the last speech.
  CaptureLevel processCaptureLevel(const PCMBuffer& buffer);
  std::optional<LanguageModelConfiguration> customLanguageModelForSession(const Locale& locale, uint64_t session,
                                                                          const std::string& logPrefix);

  // MARK: stop paths and safety timer

  void stopClassicEngine(uint64_t session);
  void stopDualEngine(uint64_t session);
  void stopSpeechAnalyzerEngine(uint64_t session);
  void stopPreviewSidecar();
  // Kinds "classic", "SA", "dual", "whisper" (Local AI).
  void armSafetyTimer(uint64_t session, const std::string& kind, int attempt);
  double safetyTimeoutInterval(const std::string& kind) const;
  void armDualClassicFastFinalize(uint64_t session, int rearmCount);
  std::string latestClassicCandidate() const;
  bool isAccuracyOverSpeed() const;

  // MARK: auto-stop

  // Re-arms the auto-stop timer: 2 s after the later of the last speech and
  // the last text change, at least 0.1 s from now.
  void scheduleAutoStop(uint64_t session);

  // MARK: live drafts

  // Offers the session's live text: at most one push per 0.08 s, newest wins.
  void queueLiveUpdate(const std::string& text, uint64_t session);
  // Local AI: holds live pushes back for 0.05 s.
  void armLiveUpdateStartGate(uint64_t session);

  // MARK: stop phrase

  // A stop phrase at the end of two consecutive partial texts stops the session.
  void checkStopCommand(const std::string& partialText);

  // MARK: session paths built later (stand-ins until then)

  bool startPreviewSidecar(uint64_t session);
  void startDeferredPreviewSidecar(uint64_t session);
  void startDualSession(uint64_t session);
  void startSpeechAnalyzerSession(uint64_t session);
  void startSpeechAnalyzerColdStart(uint64_t session);
  void startWithParakeet(uint64_t session);
  void armStartupProbe(uint64_t session, const std::string& kind, int attempt, bool suppressDualDiagnostics);
  void startupRecovery(uint64_t session, const std::string& kind, const std::string& reason);

  // MARK: telemetry

  // Main thread.
  void beginDualAttempt(int attempt);
  void resetDualAttemptTelemetry();
  // Results count only outside a classic-only Dual session.
  void recordDualPrimaryResult();
  void recordDualClassicResult();

  // What the tap blocks share with the main thread, behind `tapStateLock_`.
  struct TapState {
    std::optional<WallTime> lastTapBufferTime;
    std::optional<WallTime> lastSpeechAudioTime;
    DualAttemptTelemetry dualAttemptTelemetry;
    SpeechAnalyzerSessionTelemetry standaloneSATelemetry;
    int dualTapBufferCount = 0;
    int dualSpeechFrameCount = 0;
    int dualPrimaryYieldCount = 0;
    int dualClassicAppendCount = 0;
    int dualAttemptTapBufferCount = 0;
    int dualAttemptSpeechFrameCount = 0;
    std::shared_ptr<AudioBufferStream> previewSidecarInputContinuation;
    // Set with the continuation: the tap converts for the sidecar with these,
    // never with the main thread's analyzer format and converter.
    std::optional<AudioFormat> previewSidecarFormat;
    std::shared_ptr<BufferConverter> previewSidecarConverter;
    // Read by the device listeners on their queue.
    std::optional<uint64_t> dualDeviceDiagnosticsSession;
    int dualDeviceDiagnosticsAttempt = 0;
  };
  // Runs `f` with the shared state under its lock; any thread. Keep `f` short
  // and never call back into the recogniser from it.
  template <typename F>
  auto withTapState(F&& f) {
    std::lock_guard lock(tapStateLock_);
    return f(tapState_);
  }
  template <typename F>
  auto withTapState(F&& f) const {
    std::lock_guard lock(tapStateLock_);
    return f(static_cast<const TapState&>(tapState_));
  }
  DualAttemptTelemetry dualAttemptTelemetry() const;
  SpeechAnalyzerSessionTelemetry standaloneSATelemetry() const;

  // MARK: fields by group

  // Engine selection.
  SpeechEngine engine = SpeechEngine::dual;
  DualPrimaryEngineMode dualPrimaryMode = DualPrimaryEngineMode::dictationTranscriber;
  int dualPrimaryRecoverySuccessStreak = 0;
  bool dualClassicOnlySession = false;

  // Session identity and life cycle. The tap thread reads the atomics.
  std::atomic<uint64_t> sessionID{0};
  std::optional<uint64_t> startUptimeNanoseconds, stopUptimeNanoseconds, finalizeUptimeNanoseconds;
  bool stopRequested = false;
  bool didFinalize = false;
  bool earlyFinalizeTriggered = false;
  std::atomic<bool> didSignalCaptureActive{false};
  bool allowLiveUpdates = false;
  bool didLogLiveAccessibilityWarning = false;
  std::string committedTranscriptText;
  std::string finalPrefix;
  std::shared_ptr<AudioEngine> audioEngine;
  // isListening as the tap thread may read it; follows `isListening`.
  bool isListeningFromAnyThread() const { return listening_.load(); }
  void setListening(bool listening);

  // Timers: main-queue work items, one field each; arming one cancels the old.
  WorkItem safetyTimer, dualClassicFastFinalizeTimer, autoStopTimer, hotkeyPreCaptureGraceWork, startupProbeTimer,
      dualStartupHealthTimer, localAIWarmupHintWorkItem;

  // Auto-stop (the tap's stamps are in TapState).
  bool autoStopEnabled = false;
  std::optional<WallTime> lastPreviewTextChangeTime;
  int autoStopStallDeferrals = 0;
  const float speechThreshold = speechLevelThreshold;

  // Startup recovery.
  std::optional<uint64_t> startupRecoveryAttemptedSession, startupFallbackAttemptedSession,
      dualDisableCLMOnRetrySession, dualStartupAttemptSession, clmWarmupDeferredSession;
  int startupRecoveryAttempts = 0;
  int dualStartupAttempt = 0;
  std::atomic<int> activeDualAttempt{0};
  int dualHealthProbeDeferralsThisAttempt = 0;
  std::optional<std::string> dualLastRecoveryReason;
  bool dualStartupRecoveryInFlight = false;
  std::optional<uint64_t> dualStartupRecoveryDeferralDeadlineUptime;

  // Classic recognition.
  std::shared_ptr<ClassicRecognitionRequest> recognitionRequest;
  std::shared_ptr<ClassicRecognitionTask> recognitionTask;
  std::vector<std::string> classicResetHints;
  std::map<std::string, int> classicSessionHintCandidates, classicSessionHintCounts;
  std::optional<ConfidenceSummary> lastFinalConfidenceSummary;

  // Dual classic side.
  std::shared_ptr<ClassicRecognitionRequest> dualClassicRequest;
  std::shared_ptr<ClassicRecognitionTask> dualClassicTask;
  std::string dualClassicText, dualClassicBestText, dualClassicStitchedText, dualClassicLastAppended,
      dualClassicLastNonEmptyText, dualClassicCapsHint;
  std::optional<std::string> dualClassicImmediateFinalizeText;
  std::optional<WallTime> dualClassicLastResultTime;
  std::vector<std::string> dualPrimaryAlternativeTexts;
  std::optional<CachedCapsTrigger> cachedCapsTrigger;
  std::optional<CachedCapsOff> cachedCapsOff;
  bool cachedCapsNewlineBefore = false;

  // Dual counters of the main thread (the tap's are in TapState).
  int dualPrimaryResultCount = 0;
  int dualClassicResultCount = 0;
  int dualAttemptPrimaryResultCount = 0;
  int dualAttemptClassicResultCount = 0;
  bool didLogDualFirstPrimaryResult = false, didLogDualFirstClassicResult = false, didLogDualLatePrimaryResult = false,
       didLogDualLateClassicResult = false, didLogDualStalePrimaryAttemptDrop = false,
       didLogDualStaleClassicAttemptDrop = false, dualFormatStaleAccepted = false;

  // Analyzer and pre-warm.
  std::optional<AudioFormat> analyzerFormat;
  std::shared_ptr<BufferConverter> bufferConverter;
  bool analyzerReady = false;
  std::optional<SpeechAnalyzerPrewarmProfile> analyzerPrewarmProfile;
  std::optional<CancelToken> prewarmTask;
  const std::shared_ptr<SerialQueue> analyzerAssetStateQueue;
  int sessionsSincePrewarm = 0;
  std::vector<double> recentConfidences;

  // Deep disconnect.
  WorkItem deepDisconnectTimer;
  bool deepDisconnecting = false;

  // SpeechAnalyzer session.
  std::shared_ptr<SpeechAnalyzer> analyzer;
  std::optional<TranscriberModule> transcriber;
  std::optional<CancelToken> analyzerTask;
  std::shared_ptr<AudioBufferStream> inputContinuation;

  // Live preview sidecar (its input continuation is in TapState).
  std::shared_ptr<SpeechAnalyzer> previewSidecarAnalyzer;
  std::optional<TranscriberModule> previewSidecarTranscriber;
  std::optional<CancelToken> previewSidecarTask;
  std::optional<Locale> resolvedPreviewSidecarLocale;
  std::optional<std::string> resolvedPreviewSidecarPreferredID;
  std::shared_ptr<ClassicRecognitionRequest> classicLivePreviewRequest;
  std::shared_ptr<ClassicRecognitionTask> classicLivePreviewTask;
  bool previewSidecarActive = false;
  bool sessionUsedPreviewSidecar = false;

  // Local AI.
  std::shared_ptr<ParakeetEngine> parakeetEngine;
  int parakeetSessionsSinceRecycle = 0;
  std::vector<bool> recentParakeetEmptyFinals;
  bool parakeetWarmupInProgress = false;
  bool parakeetBackendUnavailable = false;

  // Stop phrase.
  std::optional<std::string> pendingStopCommandPhrase;
  int pendingStopCommandHits = 0;

  // Device diagnostics (the session and attempt the lines report are in TapState).
  const std::shared_ptr<SerialQueue> dualDeviceDiagnosticsQueue;
  AudioDevices::ListenerBlock defaultInputDeviceListenerBlock, defaultOutputDeviceListenerBlock;
  bool isDefaultInputDeviceListenerInstalled = false;
  bool isDefaultOutputDeviceListenerInstalled = false;


 private:
  explicit SpeechRecognizer(SpeechRecognizerServices services);
  void finishConstruction();
  void restoreSettings();
  void handleBridgeStatusText(const std::optional<std::string>& status);
  void assignPreviewText(const std::string& text);
  void previewTextDidChange(const std::string& old);
  void applyMenuBarRule(const std::string& candidate);
  bool isWaitingForLocalAI() const;
  void clearLocalAIWarmupHint();
  void startLanguageModelPreparation(const std::optional<std::string>& bundleID,
                                     const std::vector<std::string>& profileTerms, const Locale& locale);
  void runPrewarmTask(SpeechAnalyzerPrewarmProfile profile, uint64_t generation, const CancelToken& token);
  void applyPrewarmResult(SpeechAnalyzerPrewarmProfile profile, const AudioFormat& format);
  void clearPrewarmTaskLater(uint64_t generation);
  TranscriberModule prewarmModule(SpeechAnalyzerPrewarmProfile profile) const;
  void installDefaultDeviceListener(AudioDirection direction);
  void startAttemptRecords(DualAttemptTelemetry telemetry);
  void removeDefaultDeviceListener(AudioDirection direction);
  // Session start and stop.
  void resetSessionFields();
  void prepareAudioEngineForStart();
  void runSessionUpkeep();
  void applyWarmupOutcome(uint64_t session, bool inTime);
  void stopEngineOfSession(uint64_t session);
  void stopFromInsideLater(uint64_t session);
  void logFromTapThread(const std::string& line, bool verbose = false);
  // Classic session.
  static void handleClassicTap(const std::weak_ptr<SpeechRecognizer>& weak, const PCMBuffer& buffer, uint64_t session,
                               bool bluetoothInput, ClassicRecognitionRequest& request);
  void handleClassicResult(uint64_t session, const std::optional<ClassicRecognitionResult>& result,
                           const std::optional<SystemError>& error);
  // Stop paths.
  void fireSafetyTimer(uint64_t session, const std::string& kind, int attempt);
  void fireDualClassicFastFinalize(uint64_t session, int rearmCount);
  void updateDualPrimaryMode();
  void finalizeAnalyzer(std::shared_ptr<SpeechAnalyzer> analyzer, std::function<void(const std::optional<SystemError>&)> logOutcome);
  void finalizePaste(uint64_t session);
  // Auto-stop and live drafts.
  void fireAutoStop(uint64_t session);
  void flushLiveUpdate(uint64_t session);
  void releaseLiveUpdateStartGate(uint64_t session);
  void pushLiveText(const std::string& text, uint64_t session);

  Published<std::string> previewText_{std::string()};
  // The 0.5 s budget of the custom language model's warm-up.
  WorkItem clmWarmupBudgetTimer_;
  std::atomic<bool> listening_{false};
  // Which pre-warm task `prewarmTask` holds, so a finished task clears only its own handle.
  uint64_t prewarmGeneration_ = 0;
  std::unique_ptr<TextProcessor> textProcessor_;

  mutable std::mutex tapStateLock_;
  TapState tapState_;

  // Only on analyzerAssetStateQueue.
  std::set<std::string> analyzerEnsuredAssetKeys_;
};

// The key under which a module's installed assets are remembered:
// "DictationTranscriber.en-us".
std::string analyzerAssetKey(TranscriberKind kind, const Locale& locale);

}  // namespace vk
