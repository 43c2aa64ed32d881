#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vk {

// ---- Process trust -------------------------------------------------------
// Whether the desktop lets this process read and drive other applications'
// controls. Main thread.
class AccessibilityTrust {
 public:
  virtual ~AccessibilityTrust() = default;
  virtual bool isProcessTrusted() const = 0;
  // The same check, asking the system to show its trust prompt when the
  // process is not trusted yet. The answer is the trust at this moment; a grant
  // comes later, if at all.
  virtual bool isProcessTrustedPrompting() = 0;
};

// ---- Controls of other applications ----------------------------------------

// A text range in UTF-16 units as the control reports it; the location is
// `notFound` when the control has no selection.
struct AccessibilityRange {
  static constexpr int64_t notFound = -1;
  int64_t location = 0;
  int64_t length = 0;
};

// What a control says of itself, as text.
enum class AccessibilityAttribute {
  role,
  subrole,
  title,
  description,
  identifier,
  placeholder,
  // The text the control holds.
  value,
};

// One control of another application. Main thread.
class AccessibilityElement {
 public:
  virtual ~AccessibilityElement() = default;
  // The attribute as plain text (a styled value's text without its styles);
  // none when it is absent, unreadable or not text.
  virtual std::optional<std::string> stringAttribute(AccessibilityAttribute attribute) const = 0;
  // The selected range of its text; none when unreadable or not a range.
  virtual std::optional<AccessibilityRange> selectedTextRange() const = 0;
  // Whether the control takes typed text (an editable field, not a button);
  // none when it does not say.
  virtual std::optional<bool> takesText() const = 0;
  // True when the application accepted the edit, which is no sign that it
  // made it: some answer an edit as done and drop it. Read the value back.
  virtual bool setValue(const std::string& value) = 0;
  virtual bool setSelectedTextRange(AccessibilityRange range) = 0;
  // The same control of the same application (not merely an equal one).
  virtual bool isSameElement(const AccessibilityElement& other) const = 0;
  // A number that names the control in log lines.
  virtual uintptr_t address() const = 0;
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // The focused control of the application with that process identifier; none
  // when it cannot be read.
  virtual std::shared_ptr<AccessibilityElement> focusedElement(int32_t pid) = 0;
  // The same, found without holding up the main thread: `answer` runs once,
  // on the main thread, when the desktop has answered (possibly never, when
  // it does not: the caller bounds its own wait). The element's attributes,
  // value and selection are read along with it, so that reading them
  // afterwards asks the application nothing more.
  using ElementAnswer = std::function<void(std::shared_ptr<AccessibilityElement>)>;
  virtual void findFocusedElement(int32_t pid, ElementAnswer answer) = 0;
};

}  // namespace vk
