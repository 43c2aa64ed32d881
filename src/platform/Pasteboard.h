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

// A fetch of contents we wrote: their change count and who fetched them.
struct PasteboardFetch {
  int64_t changeCount = 0;
  PasteboardRequestor requestor;
};

// The general pasteboard (the desktop's clipboard). Main thread only.
class Pasteboard {
 public:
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
  virtual bool setItems(const std::vector<PasteboardItem>& items) = 0;

  // Calls `handler` on the main thread each time another program has fetched
  // contents we wrote (on X11: after we answered a request for the data of
  // our CLIPBOARD), with the change count of what it fetched and who asked.
  [[nodiscard]] virtual Subscription onFetch(std::function<void(const PasteboardFetch&)> handler) = 0;
  // Whether `requestor` belongs to the application of `window` or of process
  // `pid` (on X11: a window of the same client connection, or of that
  // process). A requestor or application that cannot be told belongs.
  virtual bool belongsTo(const PasteboardRequestor& requestor, std::optional<uint64_t> window,
                         std::optional<int32_t> pid) const = 0;
  // While the handle lives, requests for our contents by the application of
  // `window` or `pid` are refused: it gets no data at all.
  [[nodiscard]] virtual Subscription refuseFetches(std::optional<uint64_t> window, std::optional<int32_t> pid) = 0;

  // Marks the current contents as a change of this program's own (a paste, a
  // restore), so that a watcher never takes it for the user's copy.
  void noteOwnChange() { ownChangeCount_ = changeCount(); }
  // True while the contents are still the ones last marked as our own.
  bool holdsOwnChange() const { return ownChangeCount_ && *ownChangeCount_ == changeCount(); }

 private:
  std::optional<int64_t> ownChangeCount_;
};

}  // namespace vk
