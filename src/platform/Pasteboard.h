#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/Published.h"

namespace vk {

// One item of the pasteboard: its data by type identifier (bytes as stored).
using PasteboardItem = std::map<std::string, std::string>;

// Who asked for contents of ours: the asking window (on X11 the selection
// request's requestor) and its process, each where the desktop tells it.
struct PasteboardRequestor {
  std::optional<uint64_t> window;
  std::optional<int32_t> pid;
};

// A request of another program for contents of ours.
struct PasteboardRequest {
  enum class Kind {
    // The list of formats the contents come in.
    formats,
    // The data in a plain-text format.
    text,
    // Anything else.
    other,
  };
  PasteboardRequestor requestor;
  Kind kind = Kind::other;
  // The desktop time (see `Pasteboard::desktopTime`) the requestor stamped
  // its request with: on X11 the time of the event that made it ask, or of
  // the asking itself; none when it gave none.
  std::optional<uint64_t> stamp;
};

// The general pasteboard (the desktop's clipboard). Main thread only.
class Pasteboard {
 public:
  // Gives the text that a request is answered with instead of the contents;
  // none: the contents.
  using Answer = std::function<std::optional<std::string>(const PasteboardRequest&)>;

  virtual ~Pasteboard() = default;
  // Goes up with every change of the contents, by us or by any other program.
  virtual int64_t changeCount() const = 0;
  // The plain-text contents as valid UTF-8; none when the contents hold no text.
  virtual std::optional<std::string> string() const = 0;
  // Replaces the contents with one plain-text item: one change. False when
  // the desktop refused the write: then nothing changed.
  virtual bool setString(const std::string& text) = 0;

  // The number of items on the pasteboard.
  virtual size_t itemCount() const = 0;
  // The types an item declares, in its order.
  virtual std::vector<std::string> itemTypes(size_t item) const = 0;
  // An item's data of one type; none when it cannot be read.
  virtual std::optional<std::string> itemData(size_t item, const std::string& type) const = 0;
  // Replaces the contents with these items (none: an empty pasteboard): one
  // change. False when the desktop refused the write: then nothing changed.
  // Every program asks afresh for what the pasteboard holds after it, even
  // when the items are the same as before.
  virtual bool setItems(const std::vector<PasteboardItem>& items) = 0;

  // While the handle lives, `answer` is asked about every request of another
  // program for contents we wrote, right before it is answered, and must not
  // turn the main loop. A text it gives is the whole answer: its formats are
  // the plain-text ones and any other format is refused. None leaves the
  // answer to the contents. One at a time: a newer handle takes the place of
  // an older one.
  [[nodiscard]] virtual Subscription answerRequests(Answer answer) = 0;
  // The desktop's clock now, in the milliseconds it stamps events with (on
  // X11 the server time); none when it does not tell in time.
  virtual std::optional<uint64_t> desktopTime() = 0;
  // Calls `handled` on the main thread once the application of `window` has
  // handled every key that the desktop had for it before this call; any
  // request it made for our contents while handling them has been put to
  // `answer` before. None, and nothing is called, where the window cannot
  // tell (on X11: it takes no _NET_WM_PING). Nothing is called once the
  // handle is gone.
  [[nodiscard]] virtual std::optional<Subscription> whenKeysHandled(uint64_t window, std::function<void()> handled) = 0;
  // Whether `requestor` belongs to the application of `window` or of process
  // `pid` (on X11: a window of the same client connection, or of that
  // process or a helper process it started). A requestor or application that
  // cannot be told belongs.
  virtual bool belongsTo(const PasteboardRequestor& requestor, std::optional<uint64_t> window,
                         std::optional<int32_t> pid) const = 0;

  // Marks the current contents as a change of this program's own (a paste, a
  // restore), so that a watcher never takes it for the user's copy.
  void noteOwnChange() { ownChangeCount_ = changeCount(); }
  // True while the contents are still the ones last marked as our own.
  bool holdsOwnChange() const { return ownChangeCount_ && *ownChangeCount_ == changeCount(); }

 private:
  std::optional<int64_t> ownChangeCount_;
};

}  // namespace vk
