#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Accessibility.h"

namespace vk::sim {

// The focused text field of a simulated application: what the keyboard types
// into and what Accessibility reads and writes. Positions are UTF-16 units.
class SimTextField : public AccessibilityElement {
 public:
  explicit SimTextField(const std::string& text = {});

  // What the user sees in the field.
  std::string text() const;
  // Replaces the contents (as the user would), caret at the end, undo history gone.
  void setText(const std::string& text);
  AccessibilityRange selection() const { return selection_; }
  // Clamped to the text.
  void select(int64_t location, int64_t length);

  // Descriptive attributes (the value aside: that is the text).
  std::map<AccessibilityAttribute, std::string> attributes;
  // False: the field's text cannot be read (it still takes typing).
  bool exposesValue = true;
  // False: its selected range cannot be read.
  bool exposesSelection = true;
  // An odd answer the field gives for its selection instead of the real one
  // (beyond the end, negative, not found).
  std::optional<AccessibilityRange> reportedSelection;
  // True: Accessibility writes of the value or the selection fail.
  bool refusesWrites = false;
  // True: Accessibility writes of the value are answered as done and
  // dropped, as a browser may (the selection is still written).
  bool dropsValueWrites = false;
  // Whether it says it takes typed text; false: a button, which typing a
  // space or a line break presses (counted in `presses`) and nothing else
  // changes; none: it does not say (it still takes typing).
  std::optional<bool> editable = true;
  int presses = 0;

  // Edits from the keyboard. Consecutive typing is one undo step, as in a
  // real text field; every other edit is a step of its own.
  void type(const std::u16string& text);
  void paste(const std::u16string& text);
  void deleteBackward();
  void selectAll();
  void extendSelectionLeft();
  void moveLeft();
  // Takes back the last undo step; false when there is none.
  bool undo();

  // AccessibilityElement
  std::optional<std::string> stringAttribute(AccessibilityAttribute attribute) const override;
  std::optional<AccessibilityRange> selectedTextRange() const override;
  std::optional<bool> takesText() const override { return editable; }
  bool setValue(const std::string& value) override;
  bool setSelectedTextRange(AccessibilityRange range) override;
  bool isSameElement(const AccessibilityElement& other) const override { return &other == this; }
  uintptr_t address() const override { return reinterpret_cast<uintptr_t>(this); }

 private:
  struct State {
    std::u16string units;
    AccessibilityRange selection;
  };
  void replaceSelection(const std::u16string& text);
  void pushUndo();
  // UTF-16 length of the character that ends at `end`.
  int64_t characterBefore(int64_t end) const;

  std::u16string units_;
  AccessibilityRange selection_;
  std::vector<State> undo_;
  bool typingRun_ = false;
};

// A running application of the simulated desktop.
struct SimApplication {
  int32_t pid = 0;
  std::optional<std::string> bundleIdentifier;
  std::optional<std::string> localizedName;
  // None: nothing in the application has the focus.
  std::shared_ptr<SimTextField> focusedField = std::make_shared<SimTextField>();
  // The application's window in front of its others, whose field is
  // `focusedField`, and the others with their fields.
  uint64_t window = 0;
  std::map<uint64_t, std::shared_ptr<SimTextField>> otherWindows;
  // Puts one of its windows in front of the others; false for an unknown one.
  bool focusWindow(uint64_t id);
  // False: asking it to activate does nothing.
  bool activates = true;
  // False: its windows do not say which process they belong to (Tk's carry
  // no _NET_WM_PID), so only the window tells it apart.
  bool tellsProcessID = true;
  // It fetches the pasteboard this long after it has handled Command-V, as a
  // browser whose page is busy or a remote window does, while it goes on
  // handling other keys.
  double pasteDelay = 0;
  // A busy application: it handles every key this long after it comes, in
  // order, and answers a ping as late.
  double handlesKeysAfter = 0;
  // False: its windows answer no ping (Tk's, xterm's).
  bool answersPings = true;
  // How much later than its keys it answers a ping: a browser's window may
  // answer after its page has already asked for the pasteboard.
  double answersPingsAfter = 0;
  // What it stamps its requests for the pasteboard with: the desktop time of
  // the key that made it paste (GTK, Qt), the time it asks (a paste handed on
  // to another process, as in browsers), or nothing.
  enum class PasteStamp { keyTime, requestTime, none };
  PasteStamp pasteStamp = PasteStamp::keyTime;
  // It asks for the list of formats before the text, as Qt and browsers do,
  // and on Command-V even where nothing takes a paste (a browser's page).
  bool asksFormatsFirst = false;
  // A terminal: Return sends the field's line (recorded here) and empties the field.
  bool submitsLinesOnReturn = false;
  std::vector<std::string> submittedLines;
};

}  // namespace vk::sim
