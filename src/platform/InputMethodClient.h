#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace vk {

// The text field our input method's controller sits in, as the desktop's
// input-method framework lets us touch it. Main thread.
class InputMethodClient {
 public:
  virtual ~InputMethodClient() = default;
  // The identifier of the application that owns the field (desktop-entry id,
  // else WM_CLASS class); none when the desktop does not say.
  virtual std::optional<std::string> bundleIdentifier() = 0;
  // Shows `text` as marked (pre-edit) text in place of what was marked, the
  // caret after it. From byte `decorationStart` on, the text is an animation
  // drawn after the draft rather than the draft itself.
  virtual void setMarkedText(const std::string& text, size_t decorationStart) = 0;
  // Puts `text` into the field in place of the marked text.
  virtual void insertText(const std::string& text) = 0;
  // Puts `text` into the field at the caret, ahead of the marked text, which stays.
  virtual void insertTextBeforeMarkedText(const std::string& text) = 0;
  // Leaves nothing marked.
  virtual void unmarkText() = 0;
};

}  // namespace vk
