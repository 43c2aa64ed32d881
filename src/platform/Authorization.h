#pragma once

#include <functional>

namespace vk {

enum class SpeechAuthorizationStatus { notDetermined, denied, restricted, authorized };

// The user's permission for speech recognition and the microphone. The answers
// may come on any thread, perhaps after the user has answered a prompt.
class Authorization {
 public:
  virtual ~Authorization() = default;
  virtual void requestSpeechRecognition(std::function<void(SpeechAuthorizationStatus)> answer) = 0;
  virtual void requestMicrophoneAccess(std::function<void(bool granted)> answer) = 0;
};

}  // namespace vk
