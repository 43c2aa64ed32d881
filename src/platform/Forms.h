#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vk {

// One control of a form window, top to bottom.
struct FormField {
  enum class Kind {
    line,    // a one-line text field
    text,    // an editable plain-text area that scrolls
    choice,  // a pop-up list of `choices`; `selected` is the index shown
    entry,   // a read-only, selectable text (`label`) with a button titled `value`
  };
  Kind kind = Kind::line;
  // A caption shown before the control; for an entry, its text.
  std::string label;
  // The text of a line or text field; for an entry, its button's title.
  std::string value;
  std::vector<std::string> choices;
  size_t selected = 0;
  // Size in points; 0 lets the window choose.
  int width = 0;
  int height = 0;

  bool operator==(const FormField&) const = default;
};

struct FormRequest {
  std::string message;
  std::string informativeText;
  std::vector<FormField> fields;
  // The first button accepts.
  std::vector<std::string> buttons;
  // The button that Escape and the window's close box stand for: the answer
  // that changes nothing. A form that names none gets `noButton` back.
  size_t cancelButton = noButton;

  static constexpr size_t noButton = static_cast<size_t>(-1);
};

// What the user left in the form when a button closed it: the button's index
// (the form's cancel button when the window was dismissed) and every field as
// it was.
struct FormAnswer {
  size_t button = 0;
  std::vector<FormField> fields;
};

// An open form window. Dropping the handle closes the window without an answer.
class FormWindow {
 public:
  virtual ~FormWindow() = default;
  // Retitles the button of the entry at that field index.
  virtual void setEntryButtonTitle(size_t field, const std::string& title) = 0;
};

struct FormEvents {
  // An entry's button was pressed; the window stays open.
  std::function<void(size_t field)> entryPressed;
  // A button closed the window; comes once, on the main queue.
  std::function<void(FormAnswer)> answered;
};

// Modal form windows of the application (editors, history). Showing never
// blocks: the answer comes later through the events. Main thread.
class Forms {
 public:
  virtual ~Forms() = default;
  [[nodiscard]] virtual std::unique_ptr<FormWindow> show(FormRequest request, FormEvents events) = 0;
};

}  // namespace vk
