#include "core/Log.h"
#include "platform/NumberFormat.h"
#include "recognition/AudioDeviceInfo.h"
#include "recognition/DualCaptureLiveness.h"
#include "recognition/SpeechRecognizer.h"

// Startup watchdogs and the recovery ladders. A capture that never delivers,
// stalls after one buffer, or delivers audio nobody answers is retried softly
// or hard, falls back to a classic session, or ends from the inside; a session
// is never left listening to nothing, and audio that is merely late within the
// probe's window never ends one.

namespace vk {

namespace {

constexpr double startupProbeDelay = 0.45;
constexpr double bluetoothDualStartupProbeDelay = 2.0;
constexpr double healthProbeDelay = 3.2;
constexpr double bluetoothHealthProbeDelay = 6.0;
constexpr double retryCooldown = 0.12;
constexpr double dualRetryCooldown = 0.34;
// A key release this soon after a Dual retry waits for the retry.
constexpr uint64_t dualStopDeferralNs = 500'000'000;

std::string n(long long value) { return std::to_string(value); }
std::string level(double value) { return formatFixed(value, 4); }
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
  s->startupProbeTimer.cancel();
  const bool dual = kind == SessionEngineKind::dual;
  const double delay =
      dual && isDefaultInputDeviceBluetooth(*services_.audioDevices) ? bluetoothDualStartupProbeDelay : startupProbeDelay;
  if (dual && !suppressDualDiagnostics) {
    const uint64_t now = services_.clock->uptimeNanoseconds();
    log("DUAL_WATCHDOG_ARM session=" + n(session) + " attempt=" + n(attempt) + " kind=startupProbe delayMs=" +
        n(delayMs(delay)) + " attemptAgeMs=" + n(millisecondsSince(now, dualAttemptTelemetry().attemptStartUptime)));
  }
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  s->startupProbeTimer = services_.mainQueue->asyncAfter(delay, [weak, session, kind, attempt, suppressDualDiagnostics] {
    if (auto self = weak.lock()) self->fireStartupProbe(session, kind, attempt, suppressDualDiagnostics);
  });
}

void SpeechRecognizer::fireStartupProbe(uint64_t session, SessionEngineKind kind, int attempt, bool suppressDualDiagnostics) {
  RecognitionSession* s = current(session);
  if (!s || !isListening_.value()) return;
  const uint64_t now = services_.clock->uptimeNanoseconds();
  if (kind == SessionEngineKind::dual) {
    if (suppressDualDiagnostics || attempt != s->activeDualAttempt.load()) return;
    const auto t = dualAttemptTelemetry();
    const auto verdict = dual_liveness::startupVerdict(t, now);
    const std::string attemptAge = n(millisecondsSince(now, t.attemptStartUptime));
    const std::string since = n(sessionMs(now, s->startUptimeNanoseconds));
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
  if (kind == SessionEngineKind::speechAnalyzer) {
    const auto t = standaloneSATelemetry();
    log("SA_WATCHDOG_FIRE session=" + n(session) + " t=" + n(sessionMs(now, s->startUptimeNanoseconds)) +
        " tapCount=" + n(t.tapCount) + " speechFrames=" + n(t.speechFrameCount) + " yields=" + n(t.yieldCount) +
        " results=" + n(t.resultCount) + " lastTapAgeMs=" + n(millisecondsSince(now, t.lastTapUptime)) +
        " firstYieldSinceStartMs=" + n(millisecondsSince(t.firstYieldUptime, t.sessionStartUptime)) +
        " firstResultSinceStartMs=" + n(millisecondsSince(t.firstResultUptime, t.sessionStartUptime)));
  }
  const bool noBuffers = s->tap()->with([](const SessionTapSink::State& state) { return !state.lastTapBufferTime; });
  if (noBuffers) startupRecovery(session, kind, "no_tap_buffers");
}

void SpeechRecognizer::armHealthProbe(uint64_t session, int attempt) {
  RecognitionSession* s = current(session);
  if (!s) return;
  s->dualStartupHealthTimer.cancel();
  s->dualHealthProbeDeferralsThisAttempt = 0;
  const double delay = isDefaultInputDeviceBluetooth(*services_.audioDevices) ? bluetoothHealthProbeDelay : healthProbeDelay;
  const uint64_t now = services_.clock->uptimeNanoseconds();
  log("DUAL_WATCHDOG_ARM session=" + n(session) + " attempt=" + n(attempt) + " kind=healthProbe delayMs=" +
      n(delayMs(delay)) + " attemptAgeMs=" + n(millisecondsSince(now, dualAttemptTelemetry().attemptStartUptime)));
  scheduleHealthCheck(session, attempt, delay, HealthCheck::probe);
}

void SpeechRecognizer::scheduleHealthCheck(uint64_t session, int attempt, double delay, HealthCheck check) {
  RecognitionSession* s = current(session);
  if (!s) return;
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  s->dualStartupHealthTimer = services_.mainQueue->asyncAfter(delay, [weak, session, attempt, check] {
    if (auto self = weak.lock()) self->fireHealthCheck(session, attempt, check);
  });
}

void SpeechRecognizer::fireHealthCheck(uint64_t session, int attempt, HealthCheck check) {
  RecognitionSession* s = current(session);
  if (!s || !isListening_.value() || engine_ != SpeechEngine::dual || s->dualClassicOnlySession ||
      attempt != s->activeDualAttempt.load())
    return;
  const uint64_t now = services_.clock->uptimeNanoseconds();
  const auto t = dualAttemptTelemetry();
  const auto verdict = dual_liveness::healthVerdict(t);
  const int64_t attemptAge = millisecondsSince(now, t.attemptStartUptime);
  const std::string since = n(sessionMs(now, s->startUptimeNanoseconds));
  const std::string lastTapAge = n(millisecondsSince(now, t.lastTapUptime));
  const std::string id = " session=" + n(session) + " attempt=" + n(attempt);
  if (check == HealthCheck::probe) {
    log("DUAL_WATCHDOG_FIRE" + id + " kind=healthProbe t=" + since + " attemptAgeMs=" + n(attemptAge) + dualCounts(t) +
        " lastTapAgeMs=" + lastTapAge + " decision=" + dual_liveness::name(verdict));
    log("DUAL_HEALTH_CHECK" + id + " t=" + since + " hasTap=" + formatBool(t.tapCount >= 1) +
        " hasSpeech=" + formatBool(t.speechFrameCount >= 1) + " hasPrimary=" + formatBool(t.primaryResultCount >= 1) +
        " hasClassic=" + formatBool(t.classicResultCount >= 1) + " avgRMS=" + level(t.levels.averageRMS()) +
        " maxRMS=" + level(t.levels.maxRMS) + " maxPeak=" + level(t.levels.maxPeak) + " lastTapAgeMs=" + lastTapAge +
        " attemptAgeMs=" + n(attemptAge) + " decision=" + dual_liveness::name(verdict));
  } else {
    log("DUAL_HEALTH_DEFER_RECHECK" + id + " deferral=" + n(s->dualHealthProbeDeferralsThisAttempt) +
        " attemptAgeMs=" + n(attemptAge) + " decision=" + dual_liveness::name(verdict) + dualCounts(t));
  }
  if (verdict == DualCaptureLivenessDecision::healthy) return;
  // The output device's rate was accepted for the input: buffers without
  // speech are what that looks like, not a dead capture.
  if (verdict == DualCaptureLivenessDecision::tapWithoutUsableCapture && s->dualFormatStaleAccepted) {
    if (check == HealthCheck::probe)
      log("DUAL_HEALTH_SKIP_FORMAT_STALE" + id + " decision=tapWithoutUsableCapture tapCount=" + n(t.tapCount) +
          " reason=output_device_rate_accepted");
    return;
  }
  if (check != HealthCheck::secondRecheck) {
    if (auto wait = dual_liveness::speechGraceLeftMs(t, attemptAge, s->dualHealthProbeDeferralsThisAttempt)) {
      const int deferral = ++s->dualHealthProbeDeferralsThisAttempt;
      log("DUAL_HEALTH_DEFER" + id + " deferral=" + n(deferral) + "/2 deferMs=" + n(*wait) +
          " firstSpeechMs=" + n(*dual_liveness::firstSpeechMs(t)) + " attemptAgeMs=" + n(attemptAge) +
          " decision=engineProcessingStall");
      const HealthCheck next = check == HealthCheck::probe ? HealthCheck::firstRecheck : HealthCheck::secondRecheck;
      scheduleHealthCheck(session, attempt, static_cast<double>(*wait) / 1000.0, next);
      return;
    }
  }
  startupRecovery(session, SessionEngineKind::dual, dual_liveness::recoveryReason(verdict));
}

// MARK: the ladders

void SpeechRecognizer::startupRecovery(uint64_t session, SessionEngineKind kind, const std::string& reason) {
  RecognitionSession* s = current(session);
  if (!s || !isListening_.value()) return;
  const std::string label = captureLabel(kind);
  if (s->stopRequested) {
    if (kind == SessionEngineKind::dual) {
      const auto t = dualAttemptTelemetry();
      const uint64_t now = services_.clock->uptimeNanoseconds();
      log("Startup recovery skipped (dual): stop already requested reason=" + reason + " attempt=" +
          n(s->activeDualAttempt.load()) + " attemptAgeMs=" + n(millisecondsSince(now, t.attemptStartUptime)) +
          dualCounts(t));
    } else {
      log("Startup recovery skipped (" + label + "): stop already requested");
    }
    return;
  }
  const std::string prefix = "Startup recovery: " + label + " " + reason;
  if (engine_ == SpeechEngine::dual)
    dualRecovery(session, prefix, reason);
  else
    engineRecovery(session, kind, prefix);
}

void SpeechRecognizer::engineRecovery(uint64_t session, SessionEngineKind kind, const std::string& prefix) {
  RecognitionSession& s = *current(session);
  const bool localAI = engine_ == SpeechEngine::parakeetTDT;
  const int maximum = localAI ? 2 : 1;
  if (s.startupRecoveryAttempts < maximum) {
    const int attempt = ++s.startupRecoveryAttempts;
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
      if (!s.startupFallbackAttempted) {
        s.startupFallbackAttempted = true;
        s.runsClassicFallback = true;
        log(prefix + ", falling back to Classic for this session");
        releaseSessionCapture(false);
        resetAudioEngine();
        startClassicSession(session, false);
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
  releaseSessionCapture(false);
  resetAudioEngine();
  scheduleRetry(session, retryCooldown, [](SpeechRecognizer& self, uint64_t id) { self.startEngineSession(id); });
}

void SpeechRecognizer::softRetryLocalAI(uint64_t session, SessionEngineKind kind) {
  RecognitionSession& s = *current(session);
  softResetAudioTap();
  if (s.dualClassicRequest) s.dualClassicRequest->endAudio();
  s.dualClassicRequest.reset();
  if (s.dualClassicTask) s.dualClassicTask->cancel();
  s.dualClassicTask.reset();
  scheduleRetry(session, retryCooldown, [kind](SpeechRecognizer& self, uint64_t id) {
    if (self.softRecoverParakeetTap(id))
      self.armStartupProbe(id, SessionEngineKind::localAI, 0, true);
    else
      self.startupRecovery(id, kind, "soft_retry_engine_dead");
  });
}

void SpeechRecognizer::dualRecovery(uint64_t session, const std::string& prefix, const std::string& reason) {
  RecognitionSession& s = *current(session);
  s.dualLastRecoveryReason = reason;
  const uint64_t now = services_.clock->uptimeNanoseconds();
  const auto t = dualAttemptTelemetry();
  const int attempt = s.activeDualAttempt.load();
  const std::string attemptAge = n(millisecondsSince(now, t.attemptStartUptime));
  if (s.startupRecoveryAttempts == 0) {
    log("DUAL_RECOVERY_TRIGGER session=" + n(session) + " reason=" + reason + " retry=1/1 attempt=" + n(attempt) +
        " attemptAgeMs=" + attemptAge + dualCounts(t));
    s.startupRecoveryAttempts = 1;
    s.dualDisableCLMOnRetry = true;
    log("DUAL_RECOVERY_RETRY_CLM_DISABLED session=" + n(session));
    s.dualStartupRecoveryInFlight = true;
    s.dualStartupRecoveryDeferralDeadlineUptime = now + dualStopDeferralNs;
    log(prefix + ", soft retry (attempt 1/1) after cooldown");
    log("DUAL_ENGINE_SOFT_RESET session=" + n(session) + " attempt=" + n(attempt) + " reason=" + reason);
    resetDualAttemptTelemetry();
    if (onRecoveryWillRestart_) onRecoveryWillRestart_();
    if (!current(session)) return;
    releaseSessionCapture(true);
    scheduleRetry(session, dualRetryCooldown, [](SpeechRecognizer& self, uint64_t id) { self.startEngineSession(id); });
    return;
  }
  log("DUAL_RECOVERY_EXHAUSTED session=" + n(session) + " reason=" + reason + " retries=" +
      n(s.startupRecoveryAttempts) + "/1 attempt=" + n(attempt) + " attemptAgeMs=" + attemptAge + dualCounts(t));
  resolveDualStartupRecovery("retries_exhausted");
  // The stop runs after the caller returns; it may be a start of this session.
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  services_.mainQueue->async([weak, session] {
    auto self = weak.lock();
    if (!self) return;
    const RecognitionSession* s = self->current(session);
    if (!s || !self->isListening_.value()) return;
    const uint64_t now = self->services_.clock->uptimeNanoseconds();
    log("DUAL_INTERNAL_STOP_BEGIN reason=recovery_exhausted session=" + n(session) + " attempt=" +
        n(s->activeDualAttempt.load()) + " attemptAgeMs=" +
        n(millisecondsSince(now, self->dualAttemptTelemetry().attemptStartUptime)));
    self->stopListening();
    log("DUAL_INTERNAL_STOP_END reason=recovery_exhausted session=" + n(session));
    if (self->onInternalStop_) self->onInternalStop_();
  });
}

// The retry waits out its cooldown on a timer of the session; it does nothing
// once the session is gone, stopped or asked to stop.
void SpeechRecognizer::scheduleRetry(uint64_t session, double delay, std::function<void(SpeechRecognizer&, uint64_t)> retry) {
  RecognitionSession* s = current(session);
  if (!s) return;
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  s->recoveryRetryTimer = services_.mainQueue->asyncAfter(delay, [weak, session, retry = std::move(retry)] {
    auto self = weak.lock();
    if (!self) return;
    const RecognitionSession* s = self->current(session);
    if (!s || !self->isListening_.value() || s->stopRequested) return;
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
// its number and its recovery count stay.
void SpeechRecognizer::releaseSessionCapture(bool keepAudioEngineRunning) {
  RecognitionSession* s = session_.get();
  if (!s) return;
  s->pendingStopCommandPhrase.reset();
  s->pendingStopCommandHits = 0;
  removeDefaultDeviceListeners();
  if (audioEngine_ && !keepAudioEngineRunning && audioEngine_->isRunning()) audioEngine_->stop();
  inputTap_.remove();
  stopPreCapture(true);
  if (s->previewSidecarActive) stopPreviewSidecar();
  endSessionRecognizers(*s);
  s->tap()->with([](SessionTapSink::State& state) { state.lastTapBufferTime.reset(); });
  s->drafts.dropPending();
  s->drafts.lastPush.reset();
  s->autoStopTimer.cancel();
  s->startupProbeTimer.cancel();
  s->dualStartupHealthTimer.cancel();
  s->dualClassicFastFinalizeTimer.cancel();
  s->dualClassicOnlySession = false;
  s->dualClassicText.clear();
  s->dualClassicBestText.clear();
  s->dualClassicStitchedText.clear();
  s->dualClassicLastAppended.clear();
  s->dualClassicLastNonEmptyText.clear();
  s->dualClassicCapsHint.clear();
  s->dualClassicImmediateFinalizeText.reset();
  s->dualClassicLastResultTime.reset();
  s->dualPrimaryAlternativeTexts.clear();
  s->classicResetHints.clear();
  s->cachedCapsTrigger.reset();
  s->cachedCapsOff.reset();
  s->cachedCapsNewlineBefore = false;
  s->lastFinalConfidenceSummary.reset();
}

}  // namespace vk
