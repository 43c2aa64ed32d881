#include <memory>

#include "core/Log.h"
#include "recognition/SpeechRecognizer.h"
#include "recognition/RecognitionLocale.h"
#include "recognition/classic/ClassicPath.h"
#include "recognition/localai/LocalAIPath.h"

// What an engine path reaches of the recogniser: the session it belongs to
// and the capture, finalising and recovery operations, nothing else. The path
// holds its host; the host holds the recogniser weakly and finds its session
// by number. Dual's host is in +Dual.

namespace vk {

template <typename Context>
class SpeechRecognizer::EngineHost : public Context, protected HostLink {
 public:
  EngineHost(std::weak_ptr<SpeechRecognizer> recognizer, const SpeechRecognizerServices& services, uint64_t session,
             std::shared_ptr<SessionTapSink> sink, SessionEngineKind kind)
      : HostLink(std::move(recognizer), services, session, std::move(sink)), kind_(kind) {}

  uint64_t session() const override { return session_; }
  std::shared_ptr<MainQueue> mainQueue() const override { return mainQueue_; }
  std::shared_ptr<SessionTapSink> tapSink() const override { return sink_; }
  bool isCurrent() const override { return s() != nullptr; }
  bool isListening() const override { return s() && r()->isListening_.value(); }
  bool hasFinalized() const override { return s() && s()->didFinalize; }
  std::string committedText() const override { return s() ? s()->committedTranscriptText : std::string(); }
  void setCommittedText(const std::string& text) override {
    if (RecognitionSession* session = s()) session->committedTranscriptText = text;
  }

  void finalizeNow() override {
    RecognitionSession* session = s();
    if (!session) return;
    session->safetyTimer.cancel();
    r()->finalizePaste(session_);
  }
  void armSafetyTimer() override {
    if (s()) r()->armSafetyTimer(session_, kind_, 0);
  }

  void adoptHoldPreCapture() override { r()->adoptHoldPreCapture(); }
  std::shared_ptr<AudioEngine> audioEngine() override {
    auto& engine = r()->audioEngine_;
    if (!engine) engine = r()->services_.audioEngines->makeEngine();
    return engine;
  }
  std::shared_ptr<AudioEngine> runningAudioEngine() const override {
    const auto& engine = r()->audioEngine_;
    return engine && engine->isRunning() ? engine : nullptr;
  }
  AudioDevices& audioDevices() override { return *r()->services_.audioDevices; }
  void installTap(const AudioFormat& format, AudioTapBlock block) override {
    SpeechRecognizer& recognizer = *r();
    recognizer.inputTap_.remove();
    recognizer.inputTap_ = audioEngine()->installTap(0, 512, format, std::move(block));
  }
  void removeTap() override { r()->inputTap_.remove(); }
  std::shared_ptr<const TapServices> tapServices() const override {
    return std::make_shared<const TapContext>(TapContext{weak_, sink_});
  }
  bool startCaptureEngine(AudioEngine& engine, bool prepare,
                          const std::function<void(const SystemError&)>& logFailure) override {
    return r()->startCaptureEngine(engine, session_, kind_, logFailure, prepare);
  }
  void startPreviewSidecar() override {
    if (r()->startPreviewSidecar(session_)) return;
    mainQueue_->async([weak = weak_, session = session_] {
      if (auto self = weak.lock()) self->startDeferredPreviewSidecar(session);
    });
  }
  void armStartupProbe() override { r()->armStartupProbe(session_, kind_, 0, true); }
  void startupRecovery(const std::string& reason) override { r()->startupRecovery(session_, kind_, reason); }

 protected:
  const SessionEngineKind kind_;
};

// MARK: classic

class SpeechRecognizer::ClassicHost final : public EngineHost<ClassicContext> {
 public:
  using EngineHost::EngineHost;

  std::optional<Locale> locale() override {
    return r()->resolveClassicLocale(isEnglish(r()->normalizedCurrentLocale()));
  }
  std::shared_ptr<ClassicRecognizer> makeRecognizer(const Locale& locale) override {
    return r()->services_.classicSpeech->makeRecognizer(locale);
  }
  std::optional<LanguageModelConfiguration> customLanguageModel(const Locale& locale,
                                                                const std::string& logPrefix) override {
    return r()->customLanguageModelForSession(locale, session_, logPrefix);
  }
  bool hasVocabulary() const override { return !r()->vocabularyStore_->vocabularyTerms().empty(); }
  std::pair<std::vector<std::string>, std::optional<std::string>> contextualStrings() override {
    const auto bundleID = r()->targetBundleIdentifier();
    return {r()->vocabularyStore_->topTerms(bundleID, 100), bundleID};
  }
  std::optional<std::vector<float>> takeHoldSeed() override {
    auto seed = r()->takePreCaptureSeed();
    if (!seed) return std::nullopt;
    return std::move(seed->samples);
  }
  void stopFromInsideLater() override { r()->stopFromInsideLater(session_); }
  // Only a classic engine's own session runs the sidecar.
  void startPreviewSidecar() override {
    if (r()->engine_ == SpeechEngine::classic) EngineHost::startPreviewSidecar();
  }

  std::string finalPrefix() const override { return s() ? s()->finalPrefix : std::string(); }
  void setFinalPrefix(const std::string& prefix) override {
    if (RecognitionSession* session = s()) session->finalPrefix = prefix;
  }
  bool previewSidecarActive() const override { return s() && s()->previewSidecarActive; }
  void setPreviewText(const std::string& text) override {
    if (s()) r()->setPreviewText(text);
  }
  void updateMenuBarText(const std::string& text) override {
    if (s()) r()->updateMenuBarText(text);
  }
  void offerLiveText(const std::string& text) override {
    if (s() && s()->allowLiveUpdates) r()->queueLiveUpdate(text, session_);
  }
  void checkStopCommand(const std::string& text) override {
    if (s()) r()->checkStopCommand(text);
  }
  void cancelAutoStop() override {
    if (RecognitionSession* session = s()) session->autoStopTimer.cancel();
  }
  void rescheduleAutoStop() override {
    if (s() && r()->autoStopEnabled_ && r()->isListening_.value()) r()->scheduleAutoStop(session_);
  }
  void cancelSafetyTimer() override {
    if (RecognitionSession* session = s()) session->safetyTimer.cancel();
  }
};

std::shared_ptr<EnginePath> SpeechRecognizer::makeClassicPath(uint64_t session, const std::shared_ptr<SessionTapSink>& sink) {
  return ClassicPath::create(
      std::make_unique<ClassicHost>(weak_from_this(), services_, session, sink, SessionEngineKind::classic));
}

// MARK: Local AI

class SpeechRecognizer::LocalAIHost final : public EngineHost<LocalAIContext> {
 public:
  using EngineHost::EngineHost;

  void loadEngine(std::function<void(std::shared_ptr<ParakeetEngine>)> done) override {
    r()->loadParakeetEngineForSession(std::move(done));
  }
  void recordFinal(bool empty) override { r()->recordParakeetFinal(empty); }
  std::shared_ptr<AudioConverterFactory> audioConverters() const override { return r()->services_.audioConverters; }
  PreCaptureState preCapture() const override {
    const auto& pc = *r()->preCaptureController_;
    return {pc.preCaptureEngine && pc.preCaptureEngine->isRunning(), pc.hotkeyPreCapturePrimed,
            pc.hotkeyEnginePrePrepared};
  }
  void clearEnginePrePrepared() override { r()->preCaptureController_->hotkeyEnginePrePrepared = false; }
  void stopPreCapture() override { r()->stopPreCapture(true); }
  std::vector<float> takeSeed() override { return r()->takeLocalAISeed(); }
  void armLiveUpdateStartGate() override { r()->armLiveUpdateStartGate(session_); }
};

// MARK: the path of each engine kind

// Dictation and SpeechTranscriber.
class SpeechRecognizer::SpeechAnalyzerPath final : public EnginePath {
 public:
  SpeechAnalyzerPath(SpeechRecognizer& recognizer, uint64_t session, std::shared_ptr<SessionTapSink> sink)
      : r_(recognizer), session_(session), sink_(std::move(sink)) {}
  void start() override {
    if (r_.analyzerReady_)
      r_.startSpeechAnalyzerSession(session_);
    else
      r_.startSpeechAnalyzerColdStart(session_);
  }
  void stop() override {
    if (std::shared_ptr<EnginePath> fallback = fallback_)
      fallback->stop();
    else
      r_.stopSpeechAnalyzerEngine(session_);
  }
  void releaseRecognizers() override {
    if (fallback_) fallback_->releaseRecognizers();
  }
  void startClassicFallback() override {
    fallback_ = r_.makeClassicPath(session_, sink_);
    std::shared_ptr<EnginePath> fallback = fallback_;
    fallback->start();
  }
  AnalyzerStream* analyzerStream() override { return &analyzer_; }

 private:
  SpeechRecognizer& r_;
  const uint64_t session_;
  const std::shared_ptr<SessionTapSink> sink_;
  AnalyzerStream analyzer_;
  // The classic recogniser that runs instead once the analyzer could not start.
  std::shared_ptr<EnginePath> fallback_;
};

std::shared_ptr<EnginePath> SpeechRecognizer::makeEnginePath(uint64_t session, const std::shared_ptr<SessionTapSink>& sink) {
  switch (engine_) {
    case SpeechEngine::classic: return makeClassicPath(session, sink);
    case SpeechEngine::dual: return makeDualPath(session, sink);
    case SpeechEngine::dictation:
    case SpeechEngine::speechTranscriber: return std::make_unique<SpeechAnalyzerPath>(*this, session, sink);
    case SpeechEngine::parakeetTDT:
      return LocalAIPath::create(
          std::make_unique<LocalAIHost>(weak_from_this(), services_, session, sink, SessionEngineKind::localAI));
  }
  return makeClassicPath(session, sink);
}

}  // namespace vk
