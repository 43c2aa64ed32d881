#include "core/Log.h"
#include "recognition/AudioDeviceInfo.h"
#include "recognition/SpeechRecognizer.h"

// Session paths that are not built yet. Each stand-in keeps a session useful
// until its own path replaces it: the engines run a classic session, the
// preview sidecar never starts, and a failed start ends the session.

namespace vk {

namespace {
void logClassicStandIn(SpeechEngine engine) {
  log(std::string("SpeechRecognizer: no ") + displayName(engine) + " session path yet; running a classic session");
}
}  // namespace

bool SpeechRecognizer::startPreviewSidecar(uint64_t) { return false; }

void SpeechRecognizer::startDeferredPreviewSidecar(uint64_t) {}

void SpeechRecognizer::startDualSession(uint64_t session) {
  logClassicStandIn(engine);
  startClassicSession(session, true);
}

void SpeechRecognizer::startSpeechAnalyzerSession(uint64_t session) { startSpeechAnalyzerColdStart(session); }

void SpeechRecognizer::startSpeechAnalyzerColdStart(uint64_t session) {
  logClassicStandIn(engine);
  startClassicSession(session, engine == SpeechEngine::dual);
}

void SpeechRecognizer::startWithParakeet(uint64_t session) {
  logClassicStandIn(engine);
  startClassicSession(session, false);
}

// The probe of every capture but Dual's: no buffer at all by then means the
// capture never started.
void SpeechRecognizer::armStartupProbe(uint64_t session, const std::string& kind, int, bool) {
  const double delay = kind == "dual" && isDefaultInputDeviceBluetooth(*services.audioDevices) ? 2.0 : 0.45;
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  startupProbeTimer = services.mainQueue->asyncAfter(delay, [weak, session, kind] {
    auto self = weak.lock();
    if (!self || session != self->sessionID || !self->isListening.value()) return;
    const bool noBuffers = self->withTapState([](const TapState& s) { return !s.lastTapBufferTime; });
    if (noBuffers) self->startupRecovery(session, kind, "no_tap_buffers");
  });
}

// No retries yet: a capture that failed to start ends the session from the
// inside, so nobody is left with a session that listens to nothing.
void SpeechRecognizer::startupRecovery(uint64_t session, const std::string& kind, const std::string& reason) {
  if (session != sessionID || !isListening.value()) return;
  if (stopRequested) {
    log("Startup recovery skipped (" + kind + "): stop already requested");
    return;
  }
  log("Startup recovery: " + kind + " " + reason + ", no further retries");
  stopFromInsideLater(session);
}

}  // namespace vk
