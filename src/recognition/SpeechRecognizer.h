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
#include "finalization/FinalOutputProofreading.h"
#include "finalization/ResultMerger.h"
#include "insertion/IBusTextInsertionBridge.h"
#include "insertion/TextInsertion.h"
#include "localai/ParakeetEngine.h"
#include "localai/ParakeetLoader.h"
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
#include "recognition/AnalyzerAssets.h"
#include "recognition/BufferConverter.h"
#include "recognition/CapsCommandReconstruction.h"
#include "recognition/Neighbours.h"
#include "recognition/RecognitionLocale.h"
#include "recognition/RecognitionSession.h"
#include "recognition/SessionTelemetry.h"
#include "recognition/SpeechEngine.h"
#include "recognition/SpeechRecognizerPreCaptureController.h"
#include "recognition/TapServices.h"
#include "textprocessing/CorrectionWatch.h"
#include "textprocessing/CustomLanguageModel.h"
#include "textprocessing/StoreInterfaces.h"
#include "textprocessing/TextProcessor.h"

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
constexpr const char* enableDictationCustomLanguageHint = "speechRecognizer.enableDictationCustomLanguageHint";
}  // namespace recognizer_keys



class TextInserter;
class AnalyzerResultsContext;
class AnalyzerTelemetry;
enum class AnalyzerColdStart;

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
  std::function<std::shared_ptr<IBusTextInsertionBridge>()> makeInputMethodBridge;
  // Local AI: made on the main thread when an engine is needed; its loading runs off it.
  std::function<ParakeetLoader()> makeParakeetLoader;
  // The bundle identifier of the running application with that process identifier.
  std::function<std::optional<std::string>(int32_t pid)> bundleIdentifierForProcess;
};

// What the recogniser works with but does not make, each only as what it
// does with it; whoever made them keeps them whole. The inserter and the
// bridge may be none.
struct SpeechRecognizerNeighbours {
  std::shared_ptr<TextInsertion> textInserter;
  std::shared_ptr<IBusTextInsertionBridge> inputMethodBridge;
  std::shared_ptr<Vocabulary> vocabularyStore;
  std::shared_ptr<CustomLanguageModel> languageModelManager;
  std::shared_ptr<SnippetLookup> snippetStore;
  std::shared_ptr<SessionHistory> sessionStore;
  std::shared_ptr<CorrectionWatch> correctionDetector;
  std::shared_ptr<AppProfileLookup> appProfileStore;
  std::shared_ptr<FinalOutputProofreading> finalOutputProofreader;
};

// The one object that runs dictation sessions: the audio engine and its tap,
// the recognisers of every engine, the live drafts. Each session's state is a
// `RecognitionSession` of its own; what outlives sessions (the engine choice,
// the analyzer's pre-warm, the pre-capture ring, the Local AI child) is here.
// Its published properties are what the menu shows; its callbacks report
// upward. One per process, created by the coordinator, never released.
//
// Threads: everything lives on the main thread except what the audio tap
// blocks write, which is in the session's `SessionTapSink`, and the
// device-listener blocks, which run on their diagnostics queue.
//
// The class is split by concern over several files: SpeechRecognizer.cpp (the
// object, published text, settings), +Engines (engines and readiness),
// +Prewarm (analyzer pre-warm), +Devices (device diagnostics), +Telemetry,
// +Capture (capture level, language model of a session), +PreCapture (the
// ring, hold priming, the warm cycle), +Session (start and stop, warm-up
// gate, upkeep, teardown), +EnginePaths (the hosts of the engine paths and the
// analyzer's cold start), +Dual (Dual's host), +StopPaths (safety timer, Dual's
// primary mode), +AutoStop, +LiveDraft, +StopCommand,
// +Recovery (startup watchdogs and recovery ladders), +Preview (the live
// preview sidecar and the classic live preview).
class SpeechRecognizer : public std::enable_shared_from_this<SpeechRecognizer> {
 public:
  static std::shared_ptr<SpeechRecognizer> create(SpeechRecognizerServices services, SpeechRecognizerNeighbours neighbours);
  ~SpeechRecognizer();
  SpeechRecognizer(const SpeechRecognizer&) = delete;
  SpeechRecognizer& operator=(const SpeechRecognizer&) = delete;

  // The platform and process services it was built with.
  const SpeechRecognizerServices& services() const { return services_; }

  // MARK: collaborators
  // The parts as far as dictation uses them; whoever made them (the
  // coordinator) keeps them whole.

  const std::shared_ptr<TextInsertion>& textInserter() const { return textInserter_; }
  Vocabulary& vocabularyStore() const { return *vocabularyStore_; }
  SnippetLookup& snippetStore() const { return *snippetStore_; }
  SessionHistory& sessionStore() const { return *sessionStore_; }
  CorrectionWatch& correctionDetector() const { return *correctionDetector_; }
  AppProfileLookup& appProfileStore() const { return *appProfileStore_; }
  const std::shared_ptr<FinalOutputProofreading>& finalOutputProofreader() const { return finalOutputProofreader_; }
  const std::shared_ptr<IBusTextInsertionBridge>& inputMethodBridge() const { return bridge_; }
  // Created on first use on the snippet store, then kept.
  TextProcessor& textProcessor();
  // Set by the owner; finalisation's services to the session paths.
  void setFinalization(std::shared_ptr<SessionFinalization> finalization) { finalization_ = std::move(finalization); }

  // MARK: published properties (main thread)

  const Published<bool>& isListening() const { return isListening_; }
  const std::string& previewText() const { return previewText_.value(); }
  [[nodiscard]] Subscription subscribePreviewText(Subject<std::string>::Receiver receiver) {
    return previewText_.subscribe(std::move(receiver));
  }
  const Published<std::string>& transcribedText() const { return transcribedText_; }
  const Published<std::string>& menuBarText() const { return menuBarText_; }
  const Published<std::optional<std::string>>& liveOutputStatusText() const { return liveOutputStatusText_; }
  const Published<std::optional<std::string>>& localAIWarmupStatusText() const { return localAIWarmupStatusText_; }
  const Published<MenuEngineReadiness>& menuEngineReadiness() const { return menuEngineReadiness_; }
  const Published<bool>& isAuthorized() const { return isAuthorized_; }
  const Published<float>& audioLevel() const { return audioLevel_; }

  // MARK: callbacks the owners set

  void setOnVocabularyLearned(std::function<void(const std::string& term)> f) { onVocabularyLearned_ = std::move(f); }
  void setOnProofreadingNotice(std::function<void(const std::string& notice)> f) { onProofreadingNotice_ = std::move(f); }
  // A dictation that did not go into its field: told until the user has seen it.
  void setOnNotInsertedNotice(std::function<void(const std::string& notice)> f) { onNotInsertedNotice_ = std::move(f); }
  void setOnCaptureBecameActive(std::function<void()> f) { onCaptureBecameActive_ = std::move(f); }
  void setOnRecoveryWillRestart(std::function<void()> f) { onRecoveryWillRestart_ = std::move(f); }
  void setOnInternalStop(std::function<void()> f) { onInternalStop_ = std::move(f); }
  // The finaliser reports through the owners' callbacks.
  void reportVocabularyLearned(const std::string& term) const;
  void reportProofreadingNotice(const std::string& notice) const;
  void reportNotInsertedNotice(const std::string& notice) const;

  // MARK: operations on the object's state (main thread unless said otherwise)

  // Speech-recognition authorisation, then microphone access without waiting.
  void requestPermissions();
  // previewText = text (with its change check), then transcribedText = text.
  void setPreviewText(const std::string& text);
  // Sets the menu-bar text from a candidate by the menu-bar rule.
  void updateMenuBarText(const std::string& candidate);
  // The menu's Live Output switch.
  void setLiveOutputEnabled(bool enabled);
  bool isLiveOutputEnabled() const;
  // Whether the coordinator should hold back a hotkey stop while a Dual
  // startup recovery is under way.
  bool shouldDeferStopForRecovery();
  // Any thread.
  void logLatency(const std::string& label, std::optional<uint64_t> sinceUptimeNanoseconds) const;

  // MARK: engines and readiness

  SpeechEngine engine() const { return engine_; }
  // Selects the engine: pre-warm, Local AI, pre-capture, language model, readiness.
  void setEngine(SpeechEngine engine);
  DualPrimaryEngineMode dualPrimaryMode() const { return dualPrimaryMode_; }
  std::optional<SpeechAnalyzerPrewarmProfile> prewarmProfile(SpeechEngine engine) const;
  // Any thread; the value is computed and published on the main thread.
  void updateMenuEngineReadiness();
  // Whether a session could capture now; asks the hardware.
  AudioInputState audioInputState() const;
  // Any thread.
  void publishLocalAIWarmupStatus(const std::optional<std::string>& status);
  void updateLocalAIWarmupStatus(const std::optional<std::string>& status, bool scheduleHint);
  void refreshLocalAIWarmupStatus();
  // The terms the finalisation's policies look through, read where they are:
  // the whole vocabulary while it holds no more terms than a model is built
  // from; of a longer one, the highest-ranked terms the last model was built
  // from (ranked on another thread once per change), none before the first
  // ranking. Valid until the main queue turns.
  const std::vector<VocabularyTerm>& rankedVocabulary() const;
  // The contextual strings of a session for the application: the best 100
  // terms, of a vocabulary longer than a model takes as the last ranking found them.
  std::vector<std::string> contextualStrings(const std::optional<std::string>& bundleID) const;
  // Starts the custom language model's preparation with the current vocabulary.
  void refreshCustomLanguageModel(const std::optional<std::string>& bundleID, const std::vector<std::string>& profileTerms,
                                  const Locale& locale);
  // The locale every engine, its assets and the custom language model work
  // in: the user's own when a recogniser supports it, else the supported one
  // that serves it (the user's own when none is usable).
  Locale recognitionLocale() const;
  // What the user is told when that is not their own locale; none otherwise.
  std::optional<std::string> recognitionLocaleNotice() const;
  // The bundle identifier of the application the text inserter captured.
  std::optional<std::string> targetBundleIdentifier() const;
  // The same for the window that session's text is for.
  std::optional<std::string> targetBundleIdentifier(uint64_t session) const;

  // MARK: analyzer pre-warm

  void prewarmSpeechAnalyzer(SpeechAnalyzerPrewarmProfile profile);
  void invalidateAnalyzerPrewarm(const std::string& reason, bool resetUpkeep);
  bool isAnalyzerReady() const { return analyzerReady_; }
  std::optional<SpeechAnalyzerPrewarmProfile> analyzerPrewarmProfile() const { return analyzerPrewarmProfile_; }
  // The primary confidences of the last sessions, newest last (at most five).
  const std::vector<double>& recentConfidences() const { return recentConfidences_; }

  // MARK: session start and stop

  // Starts a session; false when one is already listening. Called by the coordinator.
  bool startListening();
  // Ends capture and hands the session to its engine's stop path; nothing
  // when no session is listening.
  void stopListening();
  // The number of the newest session (0 before the first).
  uint64_t sessionID() const { return lastSessionID_.load(); }
  // The session that is running or finishing; none after its teardown.
  const RecognitionSession* session() const { return session_.get(); }
  // The session with that number while the recogniser keeps it: the current
  // one, or one the user stopped that still finishes beside a newer one.
  const RecognitionSession* session(uint64_t id) const { return sessionNumbered(id); }
  // How the session's drafts go now: the bridge may have fallen back from the
  // input method (a window without an input context) since the session began.
  DraftDeliveryMode liveDraftMode(const RecognitionSession& session) const;
  // The live text that session shows: the published preview, or its own
  // once a newer session took the published texts over.
  const std::string& shownText(uint64_t session) const;
  // Whether the next session ends by itself after two idle seconds.
  void setAutoStopEnabled(bool enabled) { autoStopEnabled_ = enabled; }
  bool isAutoStopEnabled() const { return autoStopEnabled_; }
  // The user asked the running session to stop (the stop itself may follow
  // later), or took that back by holding the key again.
  void noteStopRequested();
  void withdrawStopRequest();
  // Stops, resets and drops the audio engine (released a second later).
  void resetAudioEngine();
  // Drops the Local AI engine (its child goes with it) and warms a new one.
  void recycleParakeetProcess(const std::string& reason);
  // The trigger key went down: the pre-capture engines start listening at
  // once, before the hold threshold decides.
  void prepareForHotkeyHold();
  // The key came up before the hold started: the ring goes after a short grace.
  void cancelHotkeyHoldPreparation();
  // Audio thread: the first real audio of the session arrived.
  void signalCaptureBecameActive(const std::shared_ptr<SessionTapSink>& sink, const std::string& label);

  // MARK: finalisation of a session

  // Marks the session finalised and stops its live drafts; false for a stale
  // or already finalised session.
  bool beginFinalizing(uint64_t session);
  // The classic text captured for an immediate finalise, taken once.
  std::optional<std::string> takeImmediateClassicFinal(uint64_t session);
  // Keeps the session's primary confidence for the degradation check.
  void recordFinalConfidence(uint64_t session);
  // Back to idle: the session and everything it holds are dropped; safe when idle.
  void tearDownSession(bool keepAudioEngineRunning, bool keepPreCapture, bool preCaptureFlag);
  // Nothing of the session's finalisation is left to run. One that finished
  // beside a newer session goes now, with what it started outside itself;
  // the current one goes at its teardown or the next start.
  void finalizationEnded(uint64_t session);
  // The oldest session older than `session` that still finishes beside it
  // (waits for its finals or is on its way into the field); none when none
  // does. Dictations reach the field in the order they were spoken.
  std::optional<uint64_t> oldestSessionFinishingBefore(uint64_t session) const;
  // Releases the speech framework; `rewarm` runs after `delay` unless a session starts first.
  bool isDeepDisconnecting() const { return deepDisconnecting_; }
  void beginDeepDisconnect(double delay, std::function<void()> rewarm);
  void endDeepDisconnect();

  // MARK: classic session


  // MARK: stop paths and safety timer

  double safetyTimeoutInterval(SessionEngineKind kind) const;
  double safetyTimeoutInterval(SessionEngineKind kind, const RecognitionSession* session) const;

  // MARK: auto-stop, live drafts, stop phrase

  // Re-arms the auto-stop timer: 2 s after the later of the last speech and
  // the last text change, at least 0.1 s from now.
  void scheduleAutoStop(uint64_t session);
  // Local AI: holds live pushes back for 0.05 s.
  void armLiveUpdateStartGate(uint64_t session);
  // A stop phrase at the end of two consecutive partial texts stops the session.
  void checkStopCommand(const std::string& partialText);

 private:
  // Terms ranked off the main thread, on their way to the model.
  struct VocabularyRanking;
  struct LanguageModelRequest;
  // What a tap block holds: the session's sink, and the recogniser weakly,
  // reached only on the main queue. Audio thread.
  struct TapContext final : TapServices {
    TapContext(std::weak_ptr<SpeechRecognizer> recognizer, std::shared_ptr<SessionTapSink> sink)
        : recognizer(std::move(recognizer)), sink(std::move(sink)) {}
    std::weak_ptr<SpeechRecognizer> recognizer;
    std::shared_ptr<SessionTapSink> sink;
    WallTime now() const { return sink->clock().now(); }
    CaptureLevel processCaptureLevel(const PCMBuffer& buffer) const override;
    void signalCaptureBecameActive(const std::string& label) const override;
    void log(const std::string& line, bool verbose = false) const override;
    void feedPreviewSidecar(const PCMBuffer& buffer, const std::string& errorPrefix, bool verboseError) const override;
    void feedClassicLivePreview(const PCMBuffer& buffer) const override;
  };

  SpeechRecognizer(SpeechRecognizerServices services, SpeechRecognizerNeighbours neighbours);
  void finishConstruction();
  void restoreSettings();
  void engineDidChange(SpeechEngine previous);
  void handleBridgeStatusText(const std::optional<std::string>& status);
  void assignPreviewText(const std::string& text);
  void previewTextDidChange(const std::string& old);
  void applyMenuBarRule(const std::string& candidate);
  // The menu-bar rule over the current preview text.
  void refreshMenuBarText();
  bool isPassivePreCaptureEnabled() const;
  // Any thread.
  bool isRuntimeLatencyLoggingEnabled() const;
  // Without a sound server or a microphone no engine can start: that comes
  // first, asked of the hardware anew each time.
  MenuEngineReadiness readinessForEngine() const;
  bool isWaitingForLocalAI() const;
  void clearLocalAIWarmupHint();
  void scheduleLocalAIWarmupHint();
  RecognitionLocaleChoice recognitionLocaleChoice() const;
  // The recognition locale for a classic recogniser; none, with a log line,
  // when no recogniser is usable.
  std::optional<Locale> resolveClassicLocale();
  void startLanguageModelPreparation(const std::optional<std::string>& bundleID,
                                     const std::vector<std::string>& profileTerms, const Locale& locale,
                                     std::function<void()> done = {});
  void handLanguageModelTerms(uint64_t request, std::shared_ptr<const LanguageModelRequest> model,
                              std::function<void()> done);
  static bool usesCustomLanguageModel(SpeechEngine e);
  void vocabularyDidLoad();
  // The session with that number, if it is still the current one.
  RecognitionSession* current(uint64_t session) const;
  // The current session or a set-aside one with that number.
  RecognitionSession* sessionNumbered(uint64_t session) const;
  // The previous session, stopped but not finished, makes way for a new one
  // without being torn down.
  void setAsideFinishingSession();
  // A session's live text: published while it is the current one, kept in
  // the session once it has been set aside.
  void showSessionText(uint64_t session, const std::string& text);
  const std::string& transcribedTextOf(const RecognitionSession* session) const;
  // Pre-warm.
  void applyPrewarmResult(SpeechAnalyzerPrewarmProfile profile, const AudioFormat& format);
  void clearPrewarmTaskLater(uint64_t generation);
  TranscriberModule prewarmModule(SpeechAnalyzerPrewarmProfile profile) const;
  // Devices: the Dual path's diagnostics listeners, one per direction.
  void installDefaultDeviceListeners(uint64_t session, int attempt);
  void installDefaultDeviceListener(AudioDirection direction);
  void removeDefaultDeviceListeners();
  void listenForInputStateChanges();
  // The running Dual session's attempt records; empty without one.
  DualAttemptTelemetry dualAttemptTelemetry() const;
  // Pre-capture and audio engine.
  void prePrepareAudioEngine();
  void startPreCapture(bool resetBuffer);
  void stopPreCapture(bool clearSamples);
  void rearmPassivePreCapture();
  void runAudioHardwareWarmCycle();
  void adoptRunningPreCaptureEngine();
  PreCaptureSeed selectPreCaptureSeed() const;
  // A hold's session takes the ring's running engine as its main engine,
  // then, just before its own tap goes on, a seed from the ring; none when
  // the session was not a hold or the ring never ran.
  void adoptHoldPreCapture();
  std::optional<PreCaptureSeed> takePreCaptureSeed();
  void startLocalAIWarmup();
  // Local AI's engine (+LocalAI).
  void finishLocalAIWarmup(uint64_t generation, std::shared_ptr<ParakeetEngine> engine,
                           const std::optional<std::string>& error);
  // Hands the loaded engine to `done` on the main queue, loading one when
  // there is none; none when none can be had.
  void loadParakeetEngineForSession(std::function<void(std::shared_ptr<ParakeetEngine>)> done);
  void finishOnDemandLoad(std::shared_ptr<ParakeetEngine> engine, const std::string& error,
                          const std::function<void(std::shared_ptr<ParakeetEngine>)>& done);
  void recordParakeetFinal(bool empty);
  // The pre-captured audio a Local AI session starts with (16 kHz mono).
  std::vector<float> takeLocalAISeed();
  std::optional<LanguageModelConfiguration> customLanguageModelForSession(const Locale& locale, uint64_t session,
                                                                          const std::string& logPrefix);
  // Session start and stop.
  void prepareAudioEngineForStart();
  void runSessionUpkeep();
  bool needsLanguageModelWarmup(const std::optional<std::string>& bundleID,
                                const std::vector<std::string>& profileTerms) const;
  void warmUpLanguageModelThenStart(uint64_t session, const std::optional<std::string>& bundleID,
                                    const std::vector<std::string>& profileTerms);
  void applyWarmupOutcome(uint64_t session, bool inTime);
  void startEngineSession(uint64_t session);
  void stopEngineOfSession(uint64_t session);
  // Engine paths, one per engine kind, each a class of its own (classic/,
  // analyzer/, localai/, dual/) that reaches the recogniser through its host
  // (+EnginePaths, +Dual).
  // What every host holds: the recogniser weakly, its session by number.
  class HostLink {
   protected:
    HostLink(std::weak_ptr<SpeechRecognizer> recognizer, const SpeechRecognizerServices& services, uint64_t session,
             std::shared_ptr<SessionTapSink> sink)
        : weak_(std::move(recognizer)), mainQueue_(services.mainQueue), session_(session), sink_(std::move(sink)) {}
    // The path lives in its session, which the recogniser owns: while the
    // path runs a main-queue call, the recogniser is there.
    SpeechRecognizer* r() const { return weak_.lock().get(); }
    // The session while the recogniser keeps it: running, or finishing
    // beside a newer one after the user stopped it.
    RecognitionSession* s() const {
      SpeechRecognizer* recognizer = r();
      return recognizer ? recognizer->sessionNumbered(session_) : nullptr;
    }
    // Only the newest session listens, shows its text and drives auto-stop.
    bool listening() const {
      SpeechRecognizer* recognizer = r();
      return recognizer && recognizer->current(session_) && recognizer->isListening_.value();
    }
    const std::weak_ptr<SpeechRecognizer> weak_;
    const std::shared_ptr<MainQueue> mainQueue_;
    const uint64_t session_;
    const std::shared_ptr<SessionTapSink> sink_;
  };
  template <typename Context>
  class EngineHost;
  template <typename Base>
  class SessionTextHost;
  class ClassicHost;
  class AnalyzerHost;
  class AnalyzerResultsLink;
  class AnalyzerResultsHost;
  class LocalAIHost;
  class DualHost;
  std::shared_ptr<EnginePath> makeEnginePath(uint64_t session, const std::shared_ptr<SessionTapSink>& sink);
  // The classic recogniser's path: the classic engine's, or inside an
  // analyzer fallback or a Dual session without its analyzer.
  std::shared_ptr<EnginePath> makeClassicPath(uint64_t session, const std::shared_ptr<SessionTapSink>& sink);
  std::shared_ptr<EnginePath> makeDualPath(uint64_t session, const std::shared_ptr<SessionTapSink>& sink);
  // Where an analyzer's results go: the SpeechAnalyzer session's, or Dual's
  // primary of that attempt.
  std::shared_ptr<AnalyzerResultsContext> makeAnalyzerResults(uint64_t session, std::shared_ptr<AnalyzerTelemetry> telemetry,
                                                              std::optional<int> dualAttempt);
  // Finds the analyzer's format and assets off the main thread and keeps
  // them like a pre-warm's; `done` runs on the main queue.
  void coldStartAnalyzer(std::function<void(AnalyzerColdStart)> done);
  // A primary result's text with the session's caps cues.
  std::string formatAnalyzerResult(RecognitionSession& session, const AttributedText& text, bool isFinal);
  // A session that pasted before its decoders' finals keeps its path past the
  // teardown, for a while, so that a final still coming reaches its record.
  void keepForLateFinal(RecognitionSession& session);
  DualPath* lateFinalPath(uint64_t session) const;
  void takeLateFinal(uint64_t session, const std::string& text, LateFinalSide side);
  // Prepares and starts the engine unless it runs; a failed start is logged
  // by `logFailure` and goes to the startup recovery.
  bool startCaptureEngine(AudioEngine& engine, uint64_t session, SessionEngineKind kind,
                          const std::function<void(const SystemError&)>& logFailure, bool prepare = true);
  void stopFromInsideLater(uint64_t session);
  // The recogniser ends the session by itself: stop, then `onInternalStop`.
  void stopInternally();
  // A new session with the current engine's path.
  std::shared_ptr<RecognitionSession> makeSession(uint64_t id);
  // Stop paths.
  bool isAccuracyOverSpeed() const;
  void stopPreviewSidecar();
  void armSafetyTimer(uint64_t session, SessionEngineKind kind, int attempt);
  void fireSafetyTimer(uint64_t session, SessionEngineKind kind, int attempt);
  // One Dual session's outcome moves the primary mode of the next ones.
  void updateDualPrimaryMode(bool primaryEmpty, bool classicEmpty, bool heardSpeech);
  void finalizeAnalyzer(std::shared_ptr<SpeechAnalyzer> analyzer, std::function<void(const std::optional<SystemError>&)> logOutcome);
  void finalizePaste(uint64_t session);
  // Auto-stop and live drafts.
  void fireAutoStop(uint64_t session);
  // Offers the session's live text: at most one push per 0.08 s, newest wins.
  void queueLiveUpdate(const std::string& text, uint64_t session);
  void flushLiveUpdate(uint64_t session);
  void releaseLiveUpdateStartGate(uint64_t session);
  void pushLiveText(const std::string& text, uint64_t session);
  // Hands a live draft to the bridge; a typed one waits, as the session's
  // newest text, while an older dictation into the same window has still to
  // go in: the older text goes in at the caret, ahead of it.
  void sendLiveDraft(const std::string& text, uint64_t session);
  bool typedDraftsWaitForOlderSession(const RecognitionSession& session) const;
  // Startup watchdogs and recovery (+Recovery).
  void armStartupProbe(uint64_t session, SessionEngineKind kind, int attempt, bool suppressDualDiagnostics);
  void fireStartupProbe(uint64_t session, SessionEngineKind kind, int attempt, bool suppressDualDiagnostics);
  void startupRecovery(uint64_t session, SessionEngineKind kind, const std::string& reason);
  void engineRecovery(uint64_t session, SessionEngineKind kind, const std::string& prefix);
  void hardRetry(uint64_t session);
  void softRetryLocalAI(uint64_t session, SessionEngineKind kind);
  void scheduleRetry(uint64_t session, double delay, std::function<void(SpeechRecognizer&, uint64_t)> retry);
  // Removes the input tap; the audio engine keeps running.
  void softResetAudioTap();
  void releaseSessionCapture(bool keepAudioEngineRunning, bool keepTap);
  // Ends what the session started outside itself: recognition requests,
  // analyzer inputs and their tasks, the classic live preview.
  static void endSessionRecognizers(RecognitionSession& session);
  // Live preview sidecar and classic live preview (+Preview).
  bool startPreviewSidecar(uint64_t session);
  void startDeferredPreviewSidecar(uint64_t session);
  void handlePreviewSidecarResult(const std::string& text, bool isFinal, uint64_t session);
  void configurePreviewSidecarAnalyzer(const AudioFormat& format);
  void startClassicLivePreview(uint64_t session);
  void handleClassicLivePreviewResult(uint64_t session, const std::optional<ClassicRecognitionResult>& result,
                                      const std::optional<SystemError>& error);
  void handleClassicLivePreviewError(uint64_t session, const std::string& description);

  const SpeechRecognizerServices services_;

  // Collaborators, handed in by the owner.
  const std::shared_ptr<TextInsertion> textInserter_;
  const std::shared_ptr<Vocabulary> vocabularyStore_;
  const std::shared_ptr<CustomLanguageModel> languageModelManager_;
  // Rankings finish in any order; only the latest request reaches the model.
  uint64_t languageModelRequests_ = 0;
  uint64_t languageModelHanded_ = 0;
  std::shared_ptr<const LanguageModelRequest> lastLanguageModelRequest_;
  const std::shared_ptr<SnippetLookup> snippetStore_;
  const std::shared_ptr<SessionHistory> sessionStore_;
  const std::shared_ptr<CorrectionWatch> correctionDetector_;
  const std::shared_ptr<AppProfileLookup> appProfileStore_;
  const std::shared_ptr<FinalOutputProofreading> finalOutputProofreader_;
  const std::shared_ptr<IBusTextInsertionBridge> bridge_;
  std::unique_ptr<SpeechRecognizerPreCaptureController> preCaptureController_;
  std::unique_ptr<TextProcessor> textProcessor_;
  std::shared_ptr<SessionFinalization> finalization_;

  // Published.
  Published<bool> isListening_{false};
  Published<std::string> previewText_{std::string()};
  Published<std::string> transcribedText_{std::string()};
  Published<std::string> menuBarText_{std::string()};
  Published<std::optional<std::string>> liveOutputStatusText_{std::nullopt};
  Published<std::optional<std::string>> localAIWarmupStatusText_{std::nullopt};
  Published<MenuEngineReadiness> menuEngineReadiness_{MenuEngineReadiness::notReady("Preparing Dual…")};
  Published<bool> isAuthorized_{false};
  Published<float> audioLevel_{0.0f};

  // Owners' callbacks.
  std::function<void(const std::string&)> onVocabularyLearned_;
  std::function<void(const std::string&)> onProofreadingNotice_;
  std::function<void(const std::string&)> onNotInsertedNotice_;
  std::function<void()> onCaptureBecameActive_;
  std::function<void()> onRecoveryWillRestart_;
  std::function<void()> onInternalStop_;

  // Engine selection.
  SpeechEngine engine_ = SpeechEngine::dual;
  DualPrimaryEngineMode dualPrimaryMode_ = DualPrimaryEngineMode::dictationTranscriber;
  int dualPrimaryRecoverySuccessStreak_ = 0;
  bool autoStopEnabled_ = false;

  // The current session; none before the first and after a teardown.
  std::shared_ptr<RecognitionSession> session_;
  // Sessions the user stopped that were still finishing when a newer one
  // started, oldest first; each goes when its finalisation ends.
  std::vector<std::shared_ptr<RecognitionSession>> setAside_;
  std::atomic<uint64_t> lastSessionID_{0};
  std::shared_ptr<AudioEngine> audioEngine_;
  AudioTap inputTap_;
  WorkItem hotkeyPreCaptureGraceWork_, localAIWarmupHintWorkItem_;

  // Analyzer and pre-warm.
  std::optional<AudioFormat> analyzerFormat_;
  std::shared_ptr<BufferConverter> bufferConverter_;
  bool analyzerReady_ = false;
  std::optional<SpeechAnalyzerPrewarmProfile> analyzerPrewarmProfile_;
  std::optional<CancelToken> prewarmTask_;
  // Which pre-warm task `prewarmTask_` holds, so a finished task clears only its own handle.
  uint64_t prewarmGeneration_ = 0;
  const std::shared_ptr<AnalyzerAssets> analyzerAssets_;
  int sessionsSincePrewarm_ = 0;
  std::vector<double> recentConfidences_;
  // The transcriber locale the preview sidecar found for the recognition
  // locale; kept across sessions.
  std::optional<Locale> resolvedPreviewSidecarLocale_;
  std::optional<std::string> resolvedPreviewSidecarPreferredID_;

  // The paths kept by `keepForLateFinal`, by session: each is dropped at its
  // last final or when its wait ends.
  std::map<uint64_t, std::shared_ptr<EnginePath>> lingeringPaths_;
  void dropLingeringPath(uint64_t session);

  // Deep disconnect.
  WorkItem deepDisconnectTimer_;
  bool deepDisconnecting_ = false;

  // Local AI.
  std::shared_ptr<ParakeetEngine> parakeetEngine_;
  int parakeetSessionsSinceRecycle_ = 0;
  std::vector<bool> recentParakeetEmptyFinals_;
  bool parakeetWarmupInProgress_ = false;
  bool parakeetBackendUnavailable_ = false;
  // Which warm-up is the current one; an overtaken warm-up changes nothing.
  uint64_t parakeetWarmupGeneration_ = 0;

  // Device diagnostics: the listeners run on their queue and read the session
  // and attempt they report under `deviceDiagnosticsLock_`. The input-state
  // listener runs there too, on its way to the main queue.
  const std::shared_ptr<SerialQueue> dualDeviceDiagnosticsQueue_;
  // What the device-listener blocks read on their queue; they hold this,
  // never the recogniser.
  struct DeviceDiagnostics {
    std::shared_ptr<AudioDevices> devices;
    std::mutex lock;
    std::optional<uint64_t> session;  // guarded by lock
    int attempt = 0;                  // guarded by lock
    std::atomic<uint64_t> newestSession{0};
    // On the diagnostics queue: the session and attempt as they are when the change is handled.
    void logChange(const std::string& event);
  };
  static std::shared_ptr<DeviceDiagnostics> makeDeviceDiagnostics(std::shared_ptr<AudioDevices> devices);
  const std::shared_ptr<DeviceDiagnostics> deviceDiagnostics_;
  Subscription defaultInputDeviceListener_, defaultOutputDeviceListener_;
  Subscription inputStateListener_;
  Subscription vocabularyLoaded_;
};

}  // namespace vk
