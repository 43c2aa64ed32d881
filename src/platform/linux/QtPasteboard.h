#pragma once

#include <functional>
#include <memory>

#include "platform/Pasteboard.h"

class QMimeData;
class QObject;

namespace vk::linux_backend {

class OwnContents;

// The desktop's clipboard (the X11 CLIPBOARD selection) through Qt. X11 has
// one item with many formats: the item's types are its MIME formats. The
// change count follows Qt's change signal, and each write of ours counts once.
// A fetch is a request for the data of contents we own, seen when Qt asks our
// contents for it while answering another client; a filter of Qt's native
// events sees each request, and its requestor, before Qt answers it.
// Needs the application object; main thread.
class QtPasteboard : public Pasteboard {
 public:
  QtPasteboard();
  ~QtPasteboard() override;

  // How long the end of the program gives the desktop's clipboard manager to
  // take what we own.
  static constexpr double handOverSeconds = 3.0;
  enum class HandOver { nothingOwned, noManager, taken, notTaken };
  // The program ends: contents we own die with our connection, so they go
  // to the desktop's clipboard manager where one runs (what Qt does when the
  // application is torn down, which this program skips). Turns Qt's loop
  // until the manager says it has them, for `seconds` at most.
  HandOver handOverToClipboardManager(double seconds);

  int64_t changeCount() const override { return *changeCount_; }
  std::optional<std::string> string() const override;
  bool setString(const std::string& text) override;
  size_t itemCount() const override;
  std::vector<std::string> itemTypes(size_t item) const override;
  std::optional<std::string> itemData(size_t item, const std::string& type) const override;
  bool setItems(const std::vector<PasteboardItem>& items) override;
  Subscription onFetch(std::function<void(const PasteboardFetch&)> handler) override;
  bool belongsTo(const PasteboardRequestor& requestor, std::optional<uint64_t> window,
                 std::optional<int32_t> pid) const override;
  Subscription refuseFetches(std::optional<uint64_t> window, std::optional<int32_t> pid) override;

 private:
  class RequestWatch;
  // Contents for our next write, which will be change `changeCount() + 1`.
  OwnContents* makeContents() const;
  // Takes the selection with contents that `fill` gives their data: one
  // change; false when the X server still refuses it after Qt caught up.
  bool own(const std::function<void(OwnContents&)>& fill);
  // The contents Qt reads from, once it has taken in another program's copy
  // that the X server already told it of.
  const QMimeData* currentContents() const;

  // Shared with the change signal's handler.
  std::shared_ptr<int64_t> changeCount_;
  std::shared_ptr<bool> writing_;
  // Set while we read our own contents, which is no fetch.
  std::shared_ptr<bool> reading_;
  // The window whose request Qt is answering; set by the watch.
  std::shared_ptr<std::optional<uint64_t>> requestor_;
  std::shared_ptr<Subject<PasteboardFetch>> fetched_;
  bool lastWriteRefused_ = false;
  std::unique_ptr<QObject> context_;
  // None off X11.
  std::shared_ptr<RequestWatch> watch_;
};

}  // namespace vk::linux_backend
