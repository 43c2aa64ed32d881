#include "core/Log.h"
#include "recognition/AudioDeviceInfo.h"
#include "recognition/SpeechRecognizer.h"

// Session pieces that are not built yet. Each stand-in keeps a session useful
// until the real piece replaces it: the preview sidecar never starts, and a
// failed start ends the session.

namespace vk {

bool SpeechRecognizer::startPreviewSidecar(uint64_t) { return false; }

void SpeechRecognizer::startDeferredPreviewSidecar(uint64_t) {}

// The probe of every capture but Dual's: no buffer at all by then means the
// capture never started.
void SpeechRecognizer::armStartupProbe(uint64_t session, SessionEngineKind kind, int, bool) {
  RecognitionSession* s = current(session);
  if (!s) return;
  const double delay = kind == SessionEngineKind::dual && isDefaultInputDeviceBluetooth(*services_.audioDevices) ? 2.0 : 0.45;
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  s->startupProbeTimer = services_.mainQueue->asyncAfter(delay, [weak, session, kind] {
    auto self = weak.lock();
    if (!self || !self->current(session) || !self->isListening_.value()) return;
    const bool noBuffers = self->session_->tap->with([](const SessionTapSink::State& s) { return !s.lastTapBufferTime; });
    if (noBuffers) self->startupRecovery(session, kind, "no_tap_buffers");
  });
}

// No retries yet: a capture that failed to start ends the session from the
// inside, so nobody is left with a session that listens to nothing.
void SpeechRecognizer::startupRecovery(uint64_t session, SessionEngineKind kind, const std::string& reason) {
  if (!current(session) || !isListening_.value()) return;
  const std::string name = logName(kind);
  if (session_->stopRequested) {
    log("Startup recovery skipped (" + name + "): stop already requested");
    return;
  }
  log("Startup recovery: " + name + " " + reason + ", no further retries");
  stopFromInsideLater(session);
}

}  // namespace vk
