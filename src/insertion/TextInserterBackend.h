#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Pasteboard.h"

namespace vk {

// A text range in UTF-16 code units.
struct SelectionRange {
  int64_t location = 0;
  int64_t length = 0;
  bool operator==(const SelectionRange&) const = default;
};

// What was on the general pasteboard before we wrote to it.
struct PasteboardSnapshot {
  int64_t changeCount = 0;
  // Every readable type of every item, in the pasteboard's order; items with
  // nothing readable are left out.
  std::vector<PasteboardItem> items;
};

// The application and the window an insertion is for, each where known.
struct InsertionTarget {
  std::optional<int32_t> pid;
  std::optional<uint64_t> window;
  bool operator==(const InsertionTarget&) const = default;
};

// Where the text of our latest paste stands: the target has fetched it (or
// there was none), it still waits to be fetched, or it was not fetched (its
// bound passed first, or something else was copied over it).
enum class PastedTextFetch { fetched, awaited, notFetched };

// The focused element's descriptive attributes.
struct FocusedElementTraits {
  std::optional<std::string> role;
  std::optional<std::string> subrole;
  std::optional<std::string> title;
  std::optional<std::string> elementDescription;
  std::optional<std::string> identifier;
  std::optional<std::string> placeholder;
};

// An application's focused text element at one moment, with handles that
// reach the same element later.
class FocusedTextSnapshot {
 public:
  std::string elementID;
  std::string text;
  // Clamped to `text`.
  SelectionRange selectedRange;
  FocusedElementTraits traits;
  // True while this element is still the application's focused element.
  std::function<bool()> matchesFocusedElementHandler;
  // Writes a new value and selection into this element.
  std::function<bool(const std::string& text, SelectionRange range)> applyHandler;
};

// What the target's focused element told about itself before an insertion;
// empty when it could not be read in time.
struct FocusedElementReading {
  // Its value and selection, when both are readable.
  std::shared_ptr<FocusedTextSnapshot> snapshot;
  std::optional<FocusedElementTraits> traits;
  // Names the element: the same control gives the same id.
  std::optional<std::string> elementID;
};

// A key press of the user's (a modifier alone aside) or a click.
struct UserInput {
  bool click = false;
  // Where a click landed: an application's top-level window, or 0 for none
  // (the desktop, a window's frame); unknown when it could not be told.
  std::optional<uint64_t> window;
};

// Every system effect of text insertion. Synchronous unless said otherwise;
// main thread.
class TextInserterBackend {
 public:
  virtual ~TextInserterBackend() = default;
  virtual std::optional<int32_t> frontmostProcessIdentifier() = 0;
  virtual std::optional<uint64_t> frontmostWindow() = 0;
  virtual std::optional<std::string> frontmostBundleIdentifier() = 0;
  virtual std::optional<std::string> bundleIdentifier(int32_t pid) = 0;
  virtual std::optional<std::string> localizedName(int32_t pid) = 0;
  virtual void activateApplication(int32_t pid) = 0;
  virtual void activateWindow(uint64_t window) = 0;
  virtual bool postKeyStroke(uint16_t keyCode, uint64_t flags) = 0;
  // Presses Backspace up to `characters` times; each press looks last, right
  // before it goes out, whether the user has pressed or let go of a key or
  // clicked since `userInputCount` was `userInput`, and then it and the rest
  // stay back. Gives back how many went out.
  virtual size_t deleteBackward(size_t characters, uint64_t userInput) = 0;
  // True while the user holds a modifier that no keystroke can hide: every
  // keystroke now would be refused.
  virtual bool keystrokesRefused() = 0;
  // Types `text` chunk by chunk and gives back the start of it that went in:
  // all of it, or the chunks before one that could not be posted (those stay
  // in the target; a chunk goes in whole or not at all).
  virtual std::string typeText(const std::string& text) = 0;
  virtual bool pasteText(const std::string& text) = 0;
  virtual PasteboardSnapshot snapshotPasteboard() = 0;
  // Readies the pasteboard to paste `text`: what the last snapshot saved
  // stays the contents for everybody, and the text is for the target of the
  // next `postPaste` alone. `alone` is the text as it goes in when it turns
  // out that our paste before it into the same application never went in
  // (the text was joined to that one). False when the desktop refused the
  // write: the pasteboard holds another program's copy, which a paste must
  // not take for the text.
  virtual bool preparePaste(const std::string& text, const std::optional<std::string>& alone = std::nullopt) = 0;
  // Presses Ctrl+V for the text made ready by `preparePaste`: the target's
  // application (none: the one in front) gets it from the pasteboard
  // whenever it fetches it, once, after our earlier pastes into it;
  // everybody else gets the saved contents. When that application shows it
  // handled the key without fetching, something else is copied over the
  // pasteboard first, or nothing comes for it within a long bound, the text
  // was not pasted and `notFetched` is called. False when the press cannot
  // be made: the text is then put on the pasteboard for the user to paste
  // by hand, and `notFetched` is not called.
  virtual bool postPaste(const std::optional<InsertionTarget>& target, std::function<void()> notFetched) = 0;
  // True while nothing has been copied over the pasteboard since our last
  // write for a paste.
  virtual bool pasteboardHoldsWrittenText() const = 0;
  // Whether the target has fetched the text of our latest paste.
  virtual PastedTextFetch pastedTextFetch() const = 0;
  // True while a paste of ours waits for its fetch and `target` (none:
  // unknown) may be the application it went to: a fetch by that application
  // cannot be told from one for a text pasted there now.
  virtual bool pasteAwaitedIn(const std::optional<InsertionTarget>& target) const = 0;
  // The program is quitting: pastes still waiting for their fetch, or a text
  // made ready for a paste whose key has not gone yet, are given up; the
  // pasteboard keeps what it holds for everybody.
  virtual void endPasteBeforeQuit() = 0;
  // A paste made ready is not made: its text goes, and the pasteboard keeps
  // the user's contents, which it already holds for everybody.
  virtual void dropPreparedPaste() = 0;
  virtual std::shared_ptr<FocusedTextSnapshot> focusedTextSnapshot(int32_t pid) = 0;
  // Reads the focused element of `pid` once, off the main thread: `answer`
  // runs on the main queue with what was read, or empty after
  // `timeoutSeconds` when the desktop has not answered by then.
  virtual void readFocusedElement(int32_t pid, double timeoutSeconds,
                                  std::function<void(FocusedElementReading)> answer) = 0;
  virtual std::optional<FocusedElementTraits> focusedElementTraits(int32_t pid) = 0;
  // Runs `seen` on the main thread for every key the user presses (a
  // modifier alone aside) and every click, whatever window has them; never
  // for our own keys. A backend that cannot watch the keyboard never runs it.
  virtual void setOnUserInput(std::function<void(const UserInput&)> seen) = 0;
  // How many times a key of the user's went down or up (modifiers included,
  // repeats aside) or they clicked so far, known ahead of `seen`: read
  // between our keys, it changes at once when the user did something.
  virtual uint64_t userInputCount() = 0;
  // The `userInputCount` up to which `seen` has been run for everything: once
  // it has caught up, no key or click counted so far is still on its way.
  virtual uint64_t userInputHandledCount() = 0;
};

}  // namespace vk
