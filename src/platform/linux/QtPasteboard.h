#pragma once

#include <functional>
#include <memory>

#include "platform/Pasteboard.h"

class QMimeData;
class QObject;

namespace vk::linux_backend {

// The desktop's clipboard (the X11 CLIPBOARD selection) through Qt. X11 has
// one item with many formats: the item's types are its MIME formats. The
// change count follows Qt's change signal, and each write of ours counts once.
// A filter of Qt's native events sees each request for our contents, and its
// requestor, before Qt answers it: the ones `answerRequests` takes are
// answered there, and Qt never sees them. Needs the application object; main
// thread.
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
  Subscription answerRequests(Answer answer) override;
  std::optional<uint64_t> desktopTime() override;
  std::optional<Subscription> whenKeysHandled(uint64_t window, std::function<void()> handled) override;
  bool belongsTo(const PasteboardRequestor& requestor, std::optional<uint64_t> window,
                 std::optional<int32_t> pid) const override;

 private:
  class RequestWatch;
  class DesktopClock;
  // Takes the selection with contents that `fill` gives their data: one
  // change; false when the X server still refuses it after Qt caught up.
  bool own(const std::function<void(QMimeData&)>& fill);
  // The contents Qt reads from, once it has taken in another program's copy
  // that the X server already told it of.
  const QMimeData* currentContents() const;

  // Shared with the change signal's handler.
  std::shared_ptr<int64_t> changeCount_;
  std::shared_ptr<bool> writing_;
  bool lastWriteRefused_ = false;
  std::unique_ptr<QObject> context_;
  // None off X11.
  std::shared_ptr<RequestWatch> watch_;
  // Made on first use; none once it could not connect.
  std::unique_ptr<DesktopClock> clock_;
  bool clockFailed_ = false;
};

}  // namespace vk::linux_backend
