/*
 * Carries the calls of a Dual path over to the recogniser and brings the answers back. Calls about
 * text, timers and session state look the session up afresh and give an empty answer, or do
 * nothing, once it is gone. Calls for locale, vocabulary and capture go straight to the recogniser
 * and so need it alive. Work that must happen later travels with a weak pointer and the session
 * number, and is checked again when it runs. makeDualPath() at the end ties one such host to a new
 * path.
 */
#include "core/Log.h"
#include "recognition/SpeechRecognizer.h"
#include "recognition/analyzer/AnalyzerContext.h"
#include "recognition/dual/DualPath.h"

// What a Dual path reaches of the recogniser: the session it belongs to and
// the capture, publishing and recovery operations, nothing else. The path
// holds this; it holds the recogniser weakly and finds its session by number.

namespace vk {

// A session found by s() is taken to mean that r() is there as well, which is why one test guards
// both. Members that use r() without a test have a living recogniser as their precondition.
class SpeechRecognizer::DualHost final : public DualContext, private HostLink {
 public:
  DualHost(std::weak_ptr<SpeechRecognizer> recognizer, const SpeechRecognizerServices& services, uint64_t session,
           std::shared_ptr<SessionTapSink> sink)
      : HostLink(std::move(recognizer), services, session, std::move(sink)), clock_(services.clock) {}

  uint64_t session() const override { return session_; }
  std::shared_ptr<MainQueue> mainQueue() const override { return mainQueue_; }
  const Clock& clock() const override { return *clock_; }
  std::shared_ptr<SessionTapSink> tapSink() const override { return sink_; }
  bool isCurrent() const override { return s() != nullptr; }
  bool isListening() const override { return listening(); }
  // Reads the engine chosen now, not the one the session began with: setEngine() can change it
  // while a Dual session is still running, and this then turns false.
  bool engineIsDual() const override { return r() && r()->engine_ == SpeechEngine::dual; }
  bool hasFinalized() const override { return s() && s()->didFinalize(); }
  bool stopRequested() const override { return s() && s()->stopRequested(); }
  std::optional<uint64_t> startUptime() const override { return s() ? s()->startUptimeNanoseconds() : std::nullopt; }
  std::optional<uint64_t> stopUptime() const override { return s() ? s()->stopUptimeNanoseconds() : std::nullopt; }
  std::string committedText() const override { return s() ? s()->committedTranscriptText() : std::string(); }
  std::string transcribedText() const override { return r() ? r()->transcribedTextOf(s()) : std::string(); }
  bool previewSidecarActive() const override { return s() && s()->previewSidecarActive(); }
  bool accuracyOverSpeed() const override { return r() && r()->isAccuracyOverSpeed(); }
  // Asks the tap's sink rather than the session, so the answer does not depend on the session
  // still being current.
  bool heardSpeech() const override {
    return sink_->with([](const SessionTapSink::State& state) { return state.lastSpeechAudioTime.has_value(); });
  }

  // The session's text is shown for as long as the session is current, but the menu bar follows
  // only while it listens, so text that comes after the stop leaves the menu bar alone.
  void publishPreview(const std::string& text) override {
    if (!s()) return;
    r()->showSessionText(session_, text);
    if (listening()) r()->updateMenuBarText(text);
  }
  void offerLiveText(const std::string& text) override {
    if (s() && s()->allowLiveUpdates()) r()->queueLiveUpdate(text, session_);
  }
  // Each sign of progress restarts the auto-stop countdown: the pending one is cancelled before a
  // new one is scheduled. When not listening, or with auto-stop off, a pending countdown is left
  // as it is.
  void noteRecognitionProgress() override {
    RecognitionSession* session = s();
    if (!session || !listening() || !r()->autoStopEnabled_) return;
    session->cancelAutoStop();
    r()->scheduleAutoStop(session_);
  }
  // The safety timer is cancelled at once, so that it cannot fire between this call and the posted
  // finalisation. The paste itself waits for a later turn of the main queue, which lets the path
  // return from its own call first.
  void requestFinalization() override {
    if (RecognitionSession* session = s()) session->cancelSafetyTimer();
    mainQueue_->async([weak = weak_, session = session_] {
      if (auto self = weak.lock()) self->finalizePaste(session);
    });
  }
  // Goes by the recogniser and the session number instead of s(), because a late final may arrive
  // when the session is no longer current.
  void offerLateFinal(const std::string& text, LateFinalSide side) override {
    if (auto recognizer = weak_.lock()) recognizer->takeLateFinal(session_, text, side);
  }
  // Dropping the path can destroy this host along with it, so no member may be touched after the
  // call.
  void lateFinalWaitEnded() override {
    if (auto recognizer = weak_.lock()) recognizer->dropLingeringPath(session_);
  }
  void armSafetyTimer() override {
    if (s()) r()->armSafetyTimer(session_, SessionEngineKind::dual, 0);
  }
  void cancelSafetyTimer() override {
    if (RecognitionSession* session = s()) session->cancelSafetyTimer();
  }
  void reportPrimaryOutcome(bool primaryEmpty, bool classicEmpty) override {
    if (s()) r()->updateDualPrimaryMode(primaryEmpty, classicEmpty, heardSpeech());
  }
  bool hasCachedCapsTrigger() const override { return s() && s()->caps().trigger().has_value(); }
  void cacheCapsTrigger(CachedCapsTrigger trigger) override {
    if (RecognitionSession* session = s()) session->caps().cacheTrigger(std::move(trigger));
  }

  Locale locale() const override { return r()->recognitionLocale(); }
  DualPrimaryEngineMode primaryMode() const override { return r()->dualPrimaryMode_; }
  bool customLanguageHintEnabled() const override {
    return r()->services_.defaults->boolValue(recognizer_keys::enableDictationCustomLanguageHint);
  }
  std::optional<LanguageModelConfiguration> customLanguageModel(const Locale& locale,
                                                                const std::string& logPrefix) override {
    return r()->customLanguageModelForSession(locale, session_, logPrefix);
  }
  std::vector<std::string> vocabularyTerms() const override {
    std::vector<std::string> texts;
    for (const auto& term : r()->rankedVocabulary()) texts.push_back(term.text);
    return texts;
  }
  // Asks the whole store, while vocabularyTerms() gives the ranked selection. For a vocabulary
  // over the model's bound the two can differ: until a first ranking has been handed over, this is
  // true and that list is empty.
  bool hasVocabulary() const override { return !r()->vocabularyStore_->vocabularyTerms().empty(); }
  LowercasedTermSet lowercasedVocabulary() const override { return r()->vocabularyStore_->lowercasedSet(); }
  std::pair<std::vector<std::string>, std::optional<std::string>> contextualStrings() override {
    const auto bundleID = r()->targetBundleIdentifier();
    return {r()->contextualStrings(bundleID), bundleID};
  }

  bool analyzerReady() const override { return r()->analyzerReady_; }
  std::optional<AudioFormat> analyzerFormat() const override { return r()->analyzerFormat_; }
  std::shared_ptr<BufferConverter> bufferConverter() const override { return r()->bufferConverter_; }
  void prewarmAnalyzer() override {
    if (auto profile = r()->prewarmProfile(SpeechEngine::dual)) r()->prewarmSpeechAnalyzer(*profile);
  }
  void startClassicOnly() override { classicOnly()->start(); }
  void stopClassicOnly() override { classicOnly()->stop(); }
  // Once the analyzer is ready the path starts over; without it the session recovers.
  void startAnalyzerColdStart() override {
    // The callback captures the weak pointer and the number, not this host, which may be gone by
    // the time the outcome arrives. A session that is no longer current drops the outcome without
    // recovery.
    r()->coldStartAnalyzer([weak = weak_, session = session_](AnalyzerColdStart outcome) {
      auto self = weak.lock();
      RecognitionSession* s = self ? self->current(session) : nullptr;
      if (!s) return;
      if (outcome == AnalyzerColdStart::ready) {
        // The local pointer keeps the path alive through start(), even if starting makes the
        // session let go of it.
        std::shared_ptr<EnginePath> path = s->path();
        path->start();
        return;
      }
      const bool noFormat = outcome == AnalyzerColdStart::noFormat;
      log(noFormat ? "SA cold: dual no compatible format; triggering dual recovery"
                   : "SA cold start: dual path failed; triggering dual recovery");
      self->startupRecovery(session, SessionEngineKind::dual, noFormat ? "cold_no_compatible_format" : "cold_start_failed");
    });
  }
  std::shared_ptr<SpeechAnalyzer> makeAnalyzer(const TranscriberModule& module) override {
    return r()->services_.speechAnalysis->makeAnalyzer(module);
  }
  std::shared_ptr<ClassicRecognizer> makeClassicRecognizer() override {
    const auto locale = r()->resolveClassicLocale();
    return locale ? r()->services_.classicSpeech->makeRecognizer(*locale) : nullptr;
  }
  std::shared_ptr<AnalyzerResultsContext> primaryResults(int attempt,
                                                         std::shared_ptr<AnalyzerTelemetry> telemetry) override {
    return s() ? r()->makeAnalyzerResults(session_, std::move(telemetry), attempt) : nullptr;
  }
  void finalizeAnalyzer(std::shared_ptr<SpeechAnalyzer> analyzer,
                        std::function<void(const std::optional<SystemError>&)> logOutcome) override {
    r()->finalizeAnalyzer(std::move(analyzer), std::move(logOutcome));
  }

  AudioDevices& audioDevices() override { return *r()->services_.audioDevices; }
  void installDeviceListeners(int attempt) override { r()->installDefaultDeviceListeners(session_, attempt); }
  bool adoptPreCapture() override {
    // The answer is worked out before the adoption, which may change the very state it is read
    // from. It is true when a pre-capture engine exists, runs and is primed.
    const auto& pc = *r()->preCaptureController_;
    const bool adopted = pc.preCaptureEngine && pc.preCaptureEngine->isRunning() && pc.hotkeyPreCapturePrimed;
    r()->adoptRunningPreCaptureEngine();
    return adopted;
  }
  PreCaptureSeed takePreCaptureSeed() override {
    auto& preCapture = *r()->preCaptureController_;
    // Both taps come off before the seed is chosen, so neither is still delivering audio while it
    // is picked.
    if (preCapture.adoptedPreCaptureTap.isInstalled()) preCapture.adoptedPreCaptureTap.remove();
    // A replaced attempt's tap, kept on through the retry's cooldown, comes
    // off here too: what it held ends where the retry's own tap begins.
    r()->inputTap_.remove();
    return r()->selectPreCaptureSeed();
  }
  std::shared_ptr<AudioEngine> audioEngine() override {
    auto& engine = r()->audioEngine_;
    if (!engine) engine = r()->services_.audioEngines->makeEngine();
    return engine;
  }
  void resetAudioEngine() override { r()->resetAudioEngine(); }
  void installTap(const AudioFormat& format, AudioTapBlock block) override {
    SpeechRecognizer& recognizer = *r();
    // The old tap is removed before the new one is installed, so the assignment does not replace a
    // tap that is still in place. Unlike EngineHost's version this uses audioEngine_ directly and
    // needs it set beforehand, as audioEngine() does.
    recognizer.inputTap_.remove();
    recognizer.inputTap_ = recognizer.audioEngine_->installTap(0, 512, format, std::move(block));
  }
  std::shared_ptr<const TapServices> tapServices() const override {
    return std::make_shared<const TapContext>(TapContext{weak_, sink_});
  }
  bool startCaptureEngine(AudioEngine& engine, const std::function<void(const SystemError&)>& logFailure) override {
    return r()->startCaptureEngine(engine, session_, SessionEngineKind::dual, logFailure);
  }
  void armStartupProbe(int attempt) override { r()->armStartupProbe(session_, SessionEngineKind::dual, attempt, false); }

  void recoveryWillRestart() override {
    if (r()->onRecoveryWillRestart_) r()->onRecoveryWillRestart_();
  }
  void releaseCapture() override {
    const DualPath* path = s() ? s()->dual() : nullptr;
    // Tests the member instead of calling classicOnly(), which would build a path merely to
    // release it. With the session gone, path is null and the second argument below becomes false,
    // as for a classic-only attempt.
    if (classicOnly_) classicOnly_->releaseRecognizers();
    // A Dual attempt's tap hears on for the retry; a classic-only one has nobody to hand its audio to.
    r()->releaseSessionCapture(true, path && !path->isClassicOnly());
  }
  void restartAfter(double cooldown) override {
    r()->scheduleRetry(session_, cooldown, [](SpeechRecognizer& self, uint64_t id) { self.startEngineSession(id); });
  }
  void stopListening() override { r()->stopListening(); }
  void reportInternalStop() override {
    if (auto recognizer = weak_.lock(); recognizer && recognizer->onInternalStop_) recognizer->onInternalStop_();
  }

 private:
  // Dual without its analyzer runs a classic path, which goes with this host.
  std::shared_ptr<EnginePath> classicOnly() {
    // Built on first use and then kept, so start and stop reach the same path. It shares this
    // host's session and sink, and its audio therefore passes through the same sink state that
    // heardSpeech() reads.
    if (!classicOnly_) classicOnly_ = r()->makeClassicPath(session_, sink_);
    return classicOnly_;
  }

  const std::shared_ptr<const Clock> clock_;
  std::shared_ptr<EnginePath> classicOnly_;
};

// The recogniser must be owned by a shared_ptr here; otherwise weak_from_this() is empty and the
// host would find neither recogniser nor session.
std::shared_ptr<EnginePath> SpeechRecognizer::makeDualPath(uint64_t session, const std::shared_ptr<SessionTapSink>& sink) {
  return DualPath::create(std::make_unique<DualHost>(weak_from_this(), services_, session, sink));
}

}  // namespace vk
