#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/AudioDevices.h"
#include "platform/AudioEngine.h"
#include "platform/MainQueue.h"
#include "platform/SystemError.h"
#include "recognition/TapServices.h"

namespace vk {

class SessionTapSink;

// What an engine path reaches of the rest of the program: its session's
// queue, tap sink and text, the capture it runs on, and the operations that
// finalise and recover. One per session; every call about the session does
// nothing once the recogniser has let it go. Main thread only.
class EngineContext {
 public:
  virtual ~EngineContext() = default;

  // The session.
  virtual uint64_t session() const = 0;
  virtual std::shared_ptr<MainQueue> mainQueue() const = 0;
  virtual std::shared_ptr<SessionTapSink> tapSink() const = 0;
  // False once the recogniser has let the session go. A session the user
  // stopped stays while it finishes, also beside a newer one.
  virtual bool isCurrent() const = 0;
  // The session is the newest one and still listening.
  virtual bool isListening() const = 0;
  virtual bool hasFinalized() const = 0;
  virtual std::string committedText() const = 0;
  virtual void setCommittedText(const std::string& text) = 0;

  // Finalising: at once (the safety timer goes), or by the safety timer.
  virtual void finalizeNow() = 0;
  virtual void armSafetyTimer() = 0;

  // Capture.
  // A hold's ring engine becomes the session's, so the microphone never stops in between.
  virtual void adoptHoldPreCapture() = 0;
  // The session's audio engine, made when there is none.
  virtual std::shared_ptr<AudioEngine> audioEngine() = 0;
  // The audio engine when it runs; none otherwise.
  virtual std::shared_ptr<AudioEngine> runningAudioEngine() const = 0;
  virtual AudioDevices& audioDevices() = 0;
  // One tap per bus: the session's tap replaces the one before.
  virtual void installTap(const AudioFormat& format, AudioTapBlock block) = 0;
  virtual void removeTap() = 0;
  virtual std::shared_ptr<const TapServices> tapServices() const = 0;
  // Prepares (unless told not to) and starts the engine unless it runs; a
  // failed start is logged by `logFailure`, goes to the startup recovery
  // and returns false.
  virtual bool startCaptureEngine(AudioEngine& engine, bool prepare,
                                  const std::function<void(const SystemError&)>& logFailure) = 0;
  // The live preview sidecar, now or on the next turn of the main queue.
  virtual void startPreviewSidecar() = 0;
  virtual void armStartupProbe() = 0;

  // Recovery: the startup ladder of the session's engine.
  virtual void startupRecovery(const std::string& reason) = 0;
};

}  // namespace vk
