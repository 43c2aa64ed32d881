/*
 * Builds the path for the chosen engine and gives it a host through which it reaches the
 * recogniser. EngineHost holds what the classic, Local AI and analyzer hosts share, and
 * SessionTextHost adds the text, preview and auto-stop calls on top of whichever base it is given.
 * Analyzer results come back through a separate host, which also serves Dual's primary when it
 * carries an attempt number. An analyzer that is not ready is prepared on a background task by
 * coldStartAnalyzer(), whose outcome returns on the main queue.
 */
#include <memory>

#include "core/Log.h"
#include "platform/Unicode.h"
#include "recognition/SpeechRecognizer.h"
#include "recognition/RecognitionLocale.h"
#include "recognition/RecognizerTextHelpers.h"
#include "recognition/analyzer/SpeechAnalyzerPath.h"
#include "recognition/classic/ClassicPath.h"
#include "recognition/dual/DualPath.h"
#include "recognition/localai/LocalAIPath.h"

// What an engine path reaches of the recogniser: the session it belongs to
// and the capture, finalising and recovery operations, nothing else. The path
// holds its host; the host holds the recogniser weakly and finds its session
// by number. Dual's host is in +Dual.

namespace vk {

// Context is the interface of one kind of path, and the members here override what those
// interfaces have in common. kind_ goes along with timers, probes and recovery, so the recogniser
// knows which sort of path asked.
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
  bool isListening() const override { return listening(); }
  bool hasFinalized() const override { return s() && s()->didFinalize(); }
  std::string committedText() const override { return s() ? s()->committedTranscriptText() : std::string(); }
  void setCommittedText(const std::string& text) override {
    if (RecognitionSession* session = s()) session->commit(text);
  }

  // Finalises within this call, where Dual's requestFinalization() posts it. The timer goes first
  // so that it cannot finalise the session a second time, and the session pointer is not used
  // after finalizePaste(), which may end the session.
  void finalizeNow() override {
    RecognitionSession* session = s();
    if (!session) return;
    session->cancelSafetyTimer();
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
  // Gives null for an engine that is missing or stopped, and creates none; a caller that wants one
  // made uses audioEngine().
  std::shared_ptr<AudioEngine> runningAudioEngine() const override {
    const auto& engine = r()->audioEngine_;
    return engine && engine->isRunning() ? engine : nullptr;
  }
  AudioDevices& audioDevices() override { return *r()->services_.audioDevices; }
  void installTap(const AudioFormat& format, AudioTapBlock block) override {
    SpeechRecognizer& recognizer = *r();
    recognizer.inputTap_.remove();
    // Goes through audioEngine(), so an engine is made here if there is none yet. The previous tap
    // has been removed by then.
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
    // A sidecar that cannot start now gets a second try on a later turn of the main queue. That
    // try carries the session number and does nothing if the recogniser has gone.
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

// The session's texts, preview and auto-stop, as the classic path and an
// analyzer's results reach them. `Base` holds the link to the recogniser.
template <typename Base>
class SpeechRecognizer::SessionTextHost : public Base {
 public:
  using Base::Base;

  std::string finalPrefix() const override { return s() ? s()->finalPrefix() : std::string(); }
  void setFinalPrefix(const std::string& prefix) override {
    if (RecognitionSession* session = s()) session->setFinalPrefix(prefix);
  }
  bool previewSidecarActive() const override { return s() && s()->previewSidecarActive(); }
  // Asks for a current session but not for a listening one, so text recognised after the stop
  // still reaches the session's display. updateMenuBarText() below is stricter.
  void setPreviewText(const std::string& text) override {
    if (s()) r()->showSessionText(this->session_, text);
  }
  void updateMenuBarText(const std::string& text) override {
    if (this->listening()) r()->updateMenuBarText(text);
  }
  // The session's own switch decides whether text goes out live.
  // AnalyzerResultsHost::finalizeNow() turns it off before the paste, and from then on text
  // offered here is dropped.
  void offerLiveText(const std::string& text) override {
    if (s() && s()->allowLiveUpdates()) r()->queueLiveUpdate(text, this->session_);
  }
  // Limited to the listening phase, so that results arriving after the stop cannot trigger a stop
  // command again.
  void checkStopCommand(const std::string& text) override {
    if (this->listening()) r()->checkStopCommand(text);
  }
  void cancelAutoStop() override {
    if (RecognitionSession* session = s()) session->cancelAutoStop();
  }
  void rescheduleAutoStop() override {
    if (this->listening() && r()->autoStopEnabled_) r()->scheduleAutoStop(this->session_);
  }

 protected:
  // Base depends on a template parameter, so a bare s() or r() would not be looked up in it. These
  // two forwarders make the short names work in this class; session_ and listening() have none and
  // need `this->`.
  RecognitionSession* s() const { return Base::s(); }
  SpeechRecognizer* r() const { return Base::r(); }
};

// MARK: classic

class SpeechRecognizer::ClassicHost final : public SessionTextHost<EngineHost<ClassicContext>> {
 public:
  using SessionTextHost::SessionTextHost;

  std::optional<Locale> locale() override { return r()->resolveClassicLocale(); }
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
    return {r()->contextualStrings(bundleID), bundleID};
  }
  // Nothing kept and an empty recording stay distinct: without a seed the result is nullopt, while
  // a seed with no samples gives an empty vector. The samples are moved out, not copied.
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

  void cancelSafetyTimer() override {
    if (RecognitionSession* session = s()) session->cancelSafetyTimer();
  }
};

// The kind is classic whichever engine is chosen. When Dual or the analyzer falls back to this
// path, its timers, probe and recovery are therefore handled as a classic session's.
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
  // A copy of the three flags at this moment; later changes to the controller do not show in it.
  // The engine pointer is tested before isRunning(), so a missing engine reads as not running.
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

// MARK: SpeechAnalyzer

class SpeechRecognizer::AnalyzerHost final : public EngineHost<AnalyzerContext> {
 public:
  using EngineHost::EngineHost;

  // Dictation and Speech Transcriber share this host and its path; this answer is what tells them
  // apart.
  bool isDictation() const override { return r()->engine_ == SpeechEngine::dictation; }
  Locale locale() const override { return r()->recognitionLocale(); }
  bool customLanguageHintEnabled() const override {
    return r()->services_.defaults->boolValue(recognizer_keys::enableDictationCustomLanguageHint);
  }
  std::optional<LanguageModelConfiguration> customLanguageModel(const Locale& locale,
                                                                const std::string& logPrefix) override {
    return r()->customLanguageModelForSession(locale, session_, logPrefix);
  }
  std::string transcribedText() const override { return r()->transcribedTextOf(s()); }
  bool stopRequested() const override { return s() && s()->stopRequested(); }
  std::optional<uint64_t> startUptime() const override { return s() ? s()->startUptimeNanoseconds() : std::nullopt; }

  bool analyzerReady() const override { return r()->analyzerReady_; }
  std::optional<AudioFormat> analyzerFormat() const override { return r()->analyzerFormat_; }
  std::shared_ptr<BufferConverter> bufferConverter() const override { return r()->bufferConverter_; }
  std::shared_ptr<SpeechAnalyzer> makeAnalyzer(const TranscriberModule& module) override {
    return r()->services_.speechAnalysis->makeAnalyzer(module);
  }
  // Passes the callback on as it is. Unlike Dual's cold start, nothing here checks that the
  // session is still current when the outcome arrives, so the callback has to do that.
  void coldStart(std::function<void(AnalyzerColdStart)> done) override { r()->coldStartAnalyzer(std::move(done)); }
  void finalizeAnalyzer(std::shared_ptr<SpeechAnalyzer> analyzer,
                        std::function<void(const std::optional<SystemError>&)> logOutcome) override {
    r()->finalizeAnalyzer(std::move(analyzer), std::move(logOutcome));
  }
  double safetyTimeout() const override { return r()->safetyTimeoutInterval(kind_); }
  std::shared_ptr<AnalyzerResultsContext> resultsContext(std::shared_ptr<AnalyzerTelemetry> telemetry) override {
    // The nullopt marks these results as not Dual's, which switches off the attempt hooks in
    // AnalyzerResultsHost.
    return r()->makeAnalyzerResults(session_, std::move(telemetry), std::nullopt);
  }
  // The fallback takes over the same session number and sink, so audio and session state carry on
  // under it.
  std::shared_ptr<EnginePath> makeClassicPath() override { return r()->makeClassicPath(session_, sink_); }
};

// The session an analyzer's results go to; for Dual's primary, its attempt's
// hooks, and the kept path after the teardown.
class SpeechRecognizer::AnalyzerResultsLink : public AnalyzerResultsContext, protected HostLink {
 protected:
  using HostLink::HostLink;
};

// One class serves both a plain analyzer session and Dual's primary. With dualAttempt_ unset the
// Dual hooks accept every result and record nothing; with it set they ask the session's Dual path.
// The base gets a null sink, so code in this class must not use sink_.
class SpeechRecognizer::AnalyzerResultsHost final : public SessionTextHost<AnalyzerResultsLink> {
 public:
  AnalyzerResultsHost(std::weak_ptr<SpeechRecognizer> recognizer, const SpeechRecognizerServices& services,
                      uint64_t session, std::shared_ptr<AnalyzerTelemetry> telemetry, std::optional<int> dualAttempt)
      : SessionTextHost(std::move(recognizer), services, session, nullptr),
        clock_(services.clock),
        telemetry_(std::move(telemetry)),
        dualAttempt_(dualAttempt) {}

  uint64_t session() const override { return session_; }
  const Clock& clock() const override { return *clock_; }
  AnalyzerTelemetry& telemetry() const override { return *telemetry_; }
  bool isCurrent() const override { return s() != nullptr; }
  bool isListening() const override { return listening(); }
  bool hasFinalized() const override { return s() && s()->didFinalize(); }
  bool stopRequested() const override { return s() && s()->stopRequested(); }
  std::optional<uint64_t> startUptime() const override { return s() ? s()->startUptimeNanoseconds() : std::nullopt; }
  std::optional<uint64_t> stopUptime() const override { return s() ? s()->stopUptimeNanoseconds() : std::nullopt; }

  std::string formatResult(const AttributedText& text, bool isFinal) override {
    RecognitionSession* session = s();
    // Formatting works on the session, so once that is gone the plain characters are returned; the
    // caller gets the text either way.
    return session ? r()->formatAnalyzerResult(*session, text, isFinal) : text.characters();
  }
  std::string committedText() const override { return s() ? s()->committedTranscriptText() : std::string(); }
  void setCommittedText(const std::string& text) override {
    if (RecognitionSession* session = s()) session->commit(text);
  }
  void noteTextChange() override {
    RecognitionSession* session = s();
    if (!session || !listening() || !r()->autoStopEnabled_) return;
    // The time of the change is recorded before the countdown is scheduled, so that the schedule
    // can take the newest change into account.
    session->notePreviewTextChange(clock_->now());
    r()->scheduleAutoStop(session_);
  }
  void finalizeNow() override {
    RecognitionSession* session = s();
    if (!session) return;
    // The user's own words may be in the classic final still on its way.
    if (DualPath* d = dual(); d && d->holdPrimaryFinalForClassic()) return;
    // Everything that could still push text is shut off before the paste: the timer is cancelled,
    // live updates are disallowed, pending drafts are dropped and the last push is forgotten.
    // Pasting first would let a queued draft follow the final text. When Dual holds the final
    // back, the return above leaves all of this untouched.
    session->cancelSafetyTimer();
    session->setLiveUpdatesAllowed(false);
    session->drafts().dropPending();
    session->drafts().forgetLastPush();
    r()->finalizePaste(session_);
  }

  // Without a Dual path every result is accepted. With one, the path judges by attempt number,
  // which lets it tell results of a replaced attempt from those of the present one. The optional
  // may be dereferenced because dual() gives a path only when the number is set.
  bool acceptResult(bool isFinal) override {
    DualPath* d = dual();
    return !d || d->acceptPrimaryResult(*dualAttempt_, false, isFinal);
  }
  void noteResult(const std::string& display, const std::vector<std::string>& alternatives, bool isFinal) override {
    DualPath* d = dual();
    if (!d) return;
    d->notePrimaryAlternatives(display, alternatives);
    // The length is counted in graphemes of the trimmed text, not in bytes: an "e" followed by a
    // combining accent counts as one.
    d->logPrimaryEvent(*dualAttempt_, false, isFinal, unicode::graphemeCount(unicode::trimmed(display)));
  }
  void takeFinalAfterFinalize(const std::string& text) override {
    if (DualPath* d = dual()) d->takeLatePrimaryFinal(text);
  }
  // By now the session may be gone, so the waiting path is looked up through the recogniser by
  // number. True means that a path was waiting: a final is handed to it, while a partial is
  // claimed but its text goes unused. False leaves the result to the caller.
  bool takeFinalAfterTeardown(const std::string& text, bool isFinal) override {
    SpeechRecognizer* recognizer = r();
    DualPath* late = recognizer ? recognizer->lateFinalPath(session_) : nullptr;
    if (!late) return false;
    if (isFinal) late->takeLatePrimaryFinal(text);
    return true;
  }
  bool dropsLateShortPartials() const override { return r() && r()->engine_ == SpeechEngine::speechTranscriber; }

 private:
  // Null in three cases: these results are not Dual's, the session is no longer current, or the
  // session has no Dual path. The hooks above treat all three alike.
  DualPath* dual() const {
    RecognitionSession* session = dualAttempt_ ? s() : nullptr;
    return session ? session->dual() : nullptr;
  }

  const std::shared_ptr<const Clock> clock_;
  // Must not be null, since telemetry() dereferences it without a test.
  const std::shared_ptr<AnalyzerTelemetry> telemetry_;
  const std::optional<int> dualAttempt_;
};

std::shared_ptr<AnalyzerResultsContext> SpeechRecognizer::makeAnalyzerResults(uint64_t session,
                                                                              std::shared_ptr<AnalyzerTelemetry> telemetry,
                                                                              std::optional<int> dualAttempt) {
  return std::make_shared<AnalyzerResultsHost>(weak_from_this(), services_, session, std::move(telemetry), dualAttempt);
}

// Finds a format and makes sure of the assets away from the main queue, then reports ready,
// noFormat or failed. The engine and locale are read here, before the task starts, so changing
// them afterwards does not alter the probe.
void SpeechRecognizer::coldStartAnalyzer(std::function<void(AnalyzerColdStart)> done) {
  log(std::string("SA cold start (engine=") + rawValue(engine_) + ")");
  TranscriberModule probe;
  probe.locale = recognitionLocale();
  probe.volatileResults = true;
  // Dual is probed as dictation whatever dualPrimaryMode_ holds, and with the same options as the
  // dictation engine.
  if (engine_ == SpeechEngine::dictation || engine_ == SpeechEngine::dual) {
    probe.kind = TranscriberKind::dictation;
    probe.punctuation = probe.emoji = probe.etiquetteReplacements = true;
    probe.alternativeTranscriptions = true;
  } else {
    probe.kind = TranscriberKind::speech;
  }
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  auto mainQueue = services_.mainQueue;
  // Each outcome reaches `done` on the main queue, the format kept first.
  auto answer = [weak, mainQueue, done = std::move(done)](AnalyzerColdStart outcome, std::optional<AudioFormat> format,
                                                          std::shared_ptr<BufferConverter> converter) {
    mainQueue->async([weak, done, outcome, format, converter] {
      // If the recogniser has gone, `done` is not called at all, so nothing may depend on an
      // answer in that case.
      auto self = weak.lock();
      if (!self) return;
      if (format) {
        // Kept like a pre-warm's, even when the session is gone by now.
        self->analyzerFormat_ = format;
        self->bufferConverter_ = converter;
        self->analyzerReady_ = true;
        self->updateMenuEngineReadiness();
      }
      // Runs after the fields are set because a ready outcome makes Dual's callback start its path
      // again, and that start must find analyzerReady_ true and the format in place. For the other
      // two outcomes no format comes along and those fields keep their values.
      done(outcome);
    });
  };
  // The task holds what it needs, never the recogniser: only the main queue
  // locks it.
  services_.tasks->detach([analysis = services_.speechAnalysis, assets = analyzerAssets_,
                           converters = services_.audioConverters, probe, answer](const CancelToken&) {
    // The format is asked for before the assets: without a compatible one the task ends here and
    // ensure() is not called.
    const auto format = analysis->bestAvailableAudioFormat({probe});
    if (!format) {
      log("SA cold: no compatible format");
      answer(AnalyzerColdStart::noFormat, std::nullopt, nullptr);
      return;
    }
    try {
      assets->ensure(probe, "SA cold");
    } catch (const SystemError& error) {
      log("SA cold start failed: " + error.localizedDescription());
      answer(AnalyzerColdStart::failed, std::nullopt, nullptr);
      return;
    }
    // The converter is made on this task but stored on the main queue together with its format, so
    // the two are replaced as a pair.
    answer(AnalyzerColdStart::ready, format, std::make_shared<BufferConverter>(converters));
  });
}

// The path is chosen from engine_ as it is now; a later change of engine does not turn an existing
// path into another kind.
std::shared_ptr<EnginePath> SpeechRecognizer::makeEnginePath(uint64_t session, const std::shared_ptr<SessionTapSink>& sink) {
  switch (engine_) {
    case SpeechEngine::classic: return makeClassicPath(session, sink);
    case SpeechEngine::dual: return makeDualPath(session, sink);
    case SpeechEngine::dictation:
    case SpeechEngine::speechTranscriber:
      return SpeechAnalyzerPath::create(
          std::make_unique<AnalyzerHost>(weak_from_this(), services_, session, sink, SessionEngineKind::speechAnalyzer));
    case SpeechEngine::parakeetTDT:
      return LocalAIPath::create(
          std::make_unique<LocalAIHost>(weak_from_this(), services_, session, sink, SessionEngineKind::localAI));
  }
  // Reached only for a value that none of the cases lists; classic is the fallback then.
  return makeClassicPath(session, sink);
}

}  // namespace vk
