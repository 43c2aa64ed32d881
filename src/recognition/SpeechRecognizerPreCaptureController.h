#pragma once

#include <memory>

#include "platform/AudioEngine.h"
#include "recognition/PreCaptureRing.h"

namespace vk {

// The state of the pre-capture ring: the last two seconds of microphone audio
// (16 kHz mono) kept while the trigger key is held. Main thread, except the
// ring itself, which the audio thread fills under its own lock.
class SpeechRecognizerPreCaptureController {
 public:
  bool hotkeyPreCapturePrimed = false;
  bool hotkeyEnginePrePrepared = false;
  std::shared_ptr<AudioEngine> preCaptureEngine;
  // The ring's tap on its own engine; the one a session engine adopted
  // from it, until the session takes over.
  AudioTap preCaptureTap;
  AudioTap adoptedPreCaptureTap;

  // Shared with the ring's tap block, so the audio thread never holds the recogniser.
  const std::shared_ptr<PreCaptureRing> ring = std::make_shared<PreCaptureRing>();
};

}  // namespace vk
