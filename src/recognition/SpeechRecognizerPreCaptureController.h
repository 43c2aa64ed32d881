#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/AudioEngine.h"

namespace vk {

// The state of the pre-capture ring: the last two seconds of microphone audio
// (16 kHz mono) kept while the trigger key is held. Main thread, except the
// ring itself, which the audio thread fills under `preCaptureLock`.
class SpeechRecognizerPreCaptureController {
 public:
  bool hotkeyPreCapturePrimed = false;
  bool hotkeyEnginePrePrepared = false;
  std::shared_ptr<AudioEngine> preCaptureEngine;
  // The ring's tap on its own engine; the one a session engine adopted
  // from it, until the session takes over.
  AudioTap preCaptureTap;
  AudioTap adoptedPreCaptureTap;

  std::mutex preCaptureLock;
  std::vector<float> preCaptureSamples;  // guarded by preCaptureLock
};

}  // namespace vk
