#pragma once

namespace vk {

// Keeps the input method shipped with the application installed, current and
// registered. Built with the insertion subsystem.
class InputMethodInstaller {
 public:
  virtual ~InputMethodInstaller() = default;
  // True when the input method is installed and registered; writes its own
  // "InputMethodInstaller: " lines.
  virtual bool install() = 0;
  // At quit: the input method we started ends with the application, and the
  // user's input source is the current one afterwards.
  virtual void endInputMethod() = 0;
};

}  // namespace vk
