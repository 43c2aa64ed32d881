/*
 * Keeps a simulated text field as UTF-16 units with one selection, a zero-length selection being
 * the caret. Typing, pasting and deleting all go through `replaceSelection`, which trusts the
 * selection to lie within the text, so `select` and `setValue` clamp it. Edits save text and
 * selection on an undo stack first, and a flag lets consecutive typing share one entry. The
 * accessibility calls read and write this same state, with switches that hide or refuse it.
 */
#include "platform/sim/SimApplications.h"

#include <algorithm>

#include "platform/Unicode.h"

namespace vk::sim {

namespace {

// The length is cut to what remains after the clamped location: with size 10, {8, 5} becomes {8,
// 2} and {12, 3} becomes {10, 0}.
AccessibilityRange clampedRange(int64_t location, int64_t length, int64_t size) {
  location = std::clamp<int64_t>(location, 0, size);
  length = std::clamp<int64_t>(length, 0, size - location);
  return {location, length};
}

}  // namespace

SimTextField::SimTextField(const std::string& text) { setText(text); }

std::string SimTextField::text() const { return unicode::toUtf8(units_); }

void SimTextField::setText(const std::string& text) {
  units_ = unicode::toUtf16(text);
  selection_ = {static_cast<int64_t>(units_.size()), 0};
  undo_.clear();
  typingRun_ = false;
}

void SimTextField::select(int64_t location, int64_t length) {
  selection_ = clampedRange(location, length, static_cast<int64_t>(units_.size()));
  typingRun_ = false;
}

void SimTextField::pushUndo() { undo_.push_back({units_, selection_}); }

void SimTextField::replaceSelection(const std::u16string& text) {
  units_.replace(static_cast<size_t>(selection_.location), static_cast<size_t>(selection_.length), text);
  selection_ = {selection_.location + static_cast<int64_t>(text.size()), 0};
}

void SimTextField::type(const std::u16string& text) {
  if (editable == false) {
    // A field that is not editable takes no text; spaces and newlines count as presses instead.
    presses += static_cast<int>(std::count(text.begin(), text.end(), u' ') + std::count(text.begin(), text.end(), u'\n'));
    return;
  }
  // Only the first call of a run saves a state, so typing "a" then "b" is undone in one step.
  if (!typingRun_) pushUndo();
  replaceSelection(text);
  typingRun_ = true;
}

void SimTextField::paste(const std::u16string& text) {
  if (editable == false) return;
  pushUndo();
  replaceSelection(text);
  typingRun_ = false;
}

int64_t SimTextField::characterBefore(int64_t end) const {
  if (end <= 0) return 0;
  // Measured in whole graphemes, so a caret never splits a surrogate pair: an emoji outside the
  // BMP gives 2.
  auto last = unicode::lastGrapheme(unicode::toUtf8(units_.substr(0, static_cast<size_t>(end))));
  return last ? static_cast<int64_t>(unicode::utf16Length(*last)) : 0;
}

void SimTextField::deleteBackward() {
  if (editable == false) return;
  typingRun_ = false;
  if (selection_.length == 0) {
    int64_t width = characterBefore(selection_.location);
    if (width == 0) return;
    selection_ = {selection_.location - width, width};
  }
  pushUndo();
  replaceSelection(u"");
}

void SimTextField::selectAll() { select(0, static_cast<int64_t>(units_.size())); }

void SimTextField::extendSelectionLeft() {
  int64_t width = characterBefore(selection_.location);
  select(selection_.location - width, selection_.length + width);
}

void SimTextField::moveLeft() {
  int64_t caret = selection_.length > 0 ? selection_.location : selection_.location - characterBefore(selection_.location);
  select(caret, 0);
}

bool SimTextField::undo() {
  // Typing after an undo must save its own state.
  typingRun_ = false;
  if (undo_.empty()) return false;
  units_ = undo_.back().units;
  selection_ = undo_.back().selection;
  undo_.pop_back();
  return true;
}

std::optional<std::string> SimTextField::stringAttribute(AccessibilityAttribute attribute) const {
  if (attribute == AccessibilityAttribute::value) {
    if (!exposesValue) return std::nullopt;
    return text();
  }
  auto it = attributes.find(attribute);
  if (it == attributes.end()) return std::nullopt;
  return it->second;
}

std::optional<AccessibilityRange> SimTextField::selectedTextRange() const {
  if (!exposesSelection) return std::nullopt;
  // Overrides only what is reported; edits still use `selection_`.
  if (reportedSelection) return reportedSelection;
  return selection_;
}

bool SimTextField::setValue(const std::string& value) {
  if (refusesWrites) return false;
  // Reports success although the text stays as it was.
  if (dropsValueWrites) return true;
  pushUndo();
  units_ = unicode::toUtf16(value);
  selection_ = clampedRange(selection_.location, selection_.length, static_cast<int64_t>(units_.size()));
  typingRun_ = false;
  return true;
}

bool SimTextField::setSelectedTextRange(AccessibilityRange range) {
  if (refusesWrites) return false;
  select(range.location, range.length);
  return true;
}

bool SimApplication::focusWindow(uint64_t id) {
  if (id == window) return true;
  auto it = otherWindows.find(id);
  if (it == otherWindows.end()) return false;
  // Moved out before the erase, which invalidates `it`; the outgoing field is then stored under
  // the old `window` id before that changes.
  auto field = std::move(it->second);
  otherWindows.erase(it);
  otherWindows[window] = std::move(focusedField);
  focusedField = std::move(field);
  window = id;
  return true;
}

}  // namespace vk::sim
