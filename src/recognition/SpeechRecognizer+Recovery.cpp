#include "core/Log.h"
#include "platform/NumberFormat.h"
#include "recognition/AudioDeviceInfo.h"
#include "recognition/DualCaptureLiveness.h"
#include "recognition/SpeechRecognizer.h"
#include "recognition/dual/DualPath.h"

// Startup watchdogs and the recovery ladders. A capture that never delivers,
// stalls after one buffer, or delivers audio nobody answers is retried softly
// or hard, falls back to a classic session, or ends from the inside; a session
// is never left listening to nothing, and audio that is merely late within the
// probe's window never ends one.

namespace vk {

namespace {

constexpr double startupProbeDelay = 0.45;
constexpr double bluetoothDualStartupProbeDelay = 2.0;
constexpr double retryCooldown = 0.12;

std::string n(long long value) { return std::to_string(value); }
long long delayMs(double seconds) { return static_cast<long long>(seconds * 1000 + 0.5); }

// Milliseconds of the session so far: -1 before its start is known, 0 for a
// stamp from the future.
long long sessionMs(uint64_t now, std::optional<uint64_t> start) {
  if (!start) return -1;
  return now < *start ? 0 : static_cast<long long>((now - *start) / 1'000'000);
}

std::string dualCounts(const DualAttemptTelemetry& t) {
  return " tapCount=" + n(t.tapCount) + " speechFrames=" + n(t.speechFrameCount) +
         " primaryResults=" + n(t.primaryResultCount) + " classicResults=" + n(t.classicResultCount);
}

}  // namespace

// MARK: probes

void SpeechRecognizer::armStartupProbe(uint64_t session, SessionEngineKind kind, int attempt, bool suppressDualDiagnostics) {
  RecognitionSession* s = current(session);
  if (!s) return;
  s->cancelStartupProbe();
  const bool dual = kind == SessionEngineKind::dual;
  const double delay =
      dual && isDefaultInputDeviceBluetooth(*services_.audioDevices) ? bluetoothDualStartupProbeDelay : startupProbeDelay;
  if (dual && !suppressDualDiagnostics) {
    const uint64_t now = services_.clock->uptimeNanoseconds();
    log("DUAL_WATCHDOG_ARM session=" + n(session) + " attempt=" + n(attempt) + " kind=startupProbe delayMs=" +
        n(delayMs(delay)) + " attemptAgeMs=" + n(millisecondsSince(now, dualAttemptTelemetry().attemptStartUptime)));
  }
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  s->armStartupProbe(delay, [weak, session, kind, attempt, suppressDualDiagnostics] {
    if (auto self = weak.lock()) self->fireStartupProbe(session, kind, attempt, suppressDualDiagnostics);
  });
}

void SpeechRecognizer::fireStartupProbe(uint64_t session, SessionEngineKind kind, int attempt, bool suppressDualDiagnostics) {
  RecognitionSession* s = current(session);
  if (!s || !isListening_.value()) return;
  const uint64_t now = services_.clock->uptimeNanoseconds();
  if (kind == SessionEngineKind::dual) {
    const DualPath* path = s->dual();
    if (suppressDualDiagnostics || !path || !path->isCurrentAttempt(attempt)) return;
    const auto t = dualAttemptTelemetry();
    const auto verdict = dual_liveness::startupVerdict(t, now);
    const std::string attemptAge = n(millisecondsSince(now, t.attemptStartUptime));
    const std::string since = n(sessionMs(now, s->startUptimeNanoseconds()));
    const std::string lastTapAge = n(millisecondsSince(now, t.lastTapUptime));
    log("DUAL_WATCHDOG_FIRE session=" + n(session) + " attempt=" + n(attempt) + " kind=startupProbe t=" + since +
        " attemptAgeMs=" + attemptAge + dualCounts(t) + " lastTapAgeMs=" + lastTapAge +
        " decision=" + dual_liveness::name(verdict));
    if (verdict == DualCaptureLivenessDecision::tapStalledAfterFirstBuffer)
      log("DUAL_TAP_STALL session=" + n(session) + " attempt=" + n(attempt) + " t=" + since + " tapCount=" +
          n(t.tapCount) + " lastTapAgeMs=" + lastTapAge);
    if (verdict != DualCaptureLivenessDecision::healthy)
      startupRecovery(session, kind, dual_liveness::recoveryReason(verdict));
    return;
  }
  if (kind == SessionEngineKind::speechAnalyzer) s->path()->noteStartupProbe(now);
  const bool noBuffers = s->tap()->with([](const SessionTapSink::State& state) { return !state.lastTapBufferTime; });
  if (noBuffers) startupRecovery(session, kind, "no_tap_buffers");
}

// MARK: the ladders

void SpeechRecognizer::startupRecovery(uint64_t session, SessionEngineKind kind, const std::string& reason) {
  RecognitionSession* s = current(session);
  if (!s || !isListening_.value()) return;
  if (engine_ == SpeechEngine::dual && s->dual()) {
    s->dual()->startupRecovery(kind, reason);
    return;
  }
  const std::string label = captureLabel(kind);
  if (s->stopRequested()) {
    log("Startup recovery skipped (" + label + "): stop already requested");
    return;
  }
  engineRecovery(session, kind, "Startup recovery: " + label + " " + reason);
}

void SpeechRecognizer::engineRecovery(uint64_t session, SessionEngineKind kind, const std::string& prefix) {
  RecognitionSession& s = *current(session);
  const bool localAI = engine_ == SpeechEngine::parakeetTDT;
  const int maximum = localAI ? 2 : 1;
  StartupRecoveryCounters& recovery = s.startupRecovery();
  if (recovery.attempts() < maximum) {
    const int attempt = recovery.countAttempt();
    const bool soft = localAI && attempt == 1;
    log(prefix + ", " + (soft ? "soft" : "hard") + " retry (attempt " + n(attempt) + "/" + n(maximum) + ") after cooldown");
    if (onRecoveryWillRestart_) onRecoveryWillRestart_();
    if (!current(session)) return;
    if (soft)
      softRetryLocalAI(session, kind);
    else
      hardRetry(session);
    return;
  }
  switch (engine_) {
    case SpeechEngine::parakeetTDT:
      log(prefix + ", " + displayName(engine_) + " retries exhausted — stopping");
      break;
    case SpeechEngine::dictation:
    case SpeechEngine::speechTranscriber:
      if (!recovery.fallbackAttempted()) {
        recovery.markFallbackAttempted();
        log(prefix + ", falling back to Classic for this session");
        releaseSessionCapture(false, false);
        resetAudioEngine();
        std::shared_ptr<EnginePath> path = s.path();
        path->startClassicFallback();
        return;
      }
      log(prefix + ", no further retries");
      break;
    default:
      log(prefix + ", no further retries");
      break;
  }
  // Nothing will ever be heard in this session: it ends rather than listen
  // on. Not inside the start that may have called us.
  stopFromInsideLater(session);
}

void SpeechRecognizer::hardRetry(uint64_t session) {
  releaseSessionCapture(false, false);
  resetAudioEngine();
  scheduleRetry(session, retryCooldown, [](SpeechRecognizer& self, uint64_t id) { self.startEngineSession(id); });
}

void SpeechRecognizer::softRetryLocalAI(uint64_t session, SessionEngineKind kind) {
  softResetAudioTap();
  scheduleRetry(session, retryCooldown, [kind](SpeechRecognizer& self, uint64_t id) {
    RecognitionSession* s = self.current(id);
    if (s && s->path()->reinstallTap())
      self.armStartupProbe(id, SessionEngineKind::localAI, 0, true);
    else
      self.startupRecovery(id, kind, "soft_retry_engine_dead");
  });
}

// The retry waits out its cooldown on a timer of the session; it does nothing
// once the session is gone, stopped or asked to stop.
void SpeechRecognizer::scheduleRetry(uint64_t session, double delay, std::function<void(SpeechRecognizer&, uint64_t)> retry) {
  RecognitionSession* s = current(session);
  if (!s) return;
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  s->armRecoveryRetry(delay, [weak, session, retry = std::move(retry)] {
    auto self = weak.lock();
    if (!self) return;
    const RecognitionSession* s = self->current(session);
    if (!s || !self->isListening_.value() || s->stopRequested()) return;
    retry(*self, session);
  });
}

// MARK: capture resets

void SpeechRecognizer::softResetAudioTap() {
  if (!audioEngine_) return;
  inputTap_.remove();
  if (session_) session_->tap()->with([](SessionTapSink::State& state) { state.lastTapBufferTime.reset(); });
  log("softResetAudioTap: tap removed, engine still running");
}

// What a retry must not inherit from the failed start: the tap, the
// recognisers and their inputs, the sidecar, the probes. The session itself,
// its number and its recovery count stay. With `keepTap` the tap stays on the
// running engine until the retry's own replaces it: it feeds nothing then,
// but keeps what the microphone hears during the cooldown for the retry.
void SpeechRecognizer::releaseSessionCapture(bool keepAudioEngineRunning, bool keepTap) {
  RecognitionSession* s = session_.get();
  if (!s) return;
  s->stopPhrase().reset();
  removeDefaultDeviceListeners();
  if (audioEngine_ && !keepAudioEngineRunning && audioEngine_->isRunning()) audioEngine_->stop();
  if (!keepTap || !keepAudioEngineRunning) inputTap_.remove();
  stopPreCapture(true);
  if (s->previewSidecarActive()) stopPreviewSidecar();
  endSessionRecognizers(*s);
  s->tap()->with([](SessionTapSink::State& state) { state.lastTapBufferTime.reset(); });
  s->forgetStartForRetry();
}

}  // namespace vk
