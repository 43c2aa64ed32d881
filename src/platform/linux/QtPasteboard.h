#pragma once

#include <memory>

#include "platform/Pasteboard.h"

class QObject;

namespace vk::linux_backend {

// The desktop's clipboard (the X11 CLIPBOARD selection) through Qt. X11 has
// one item with many formats: the item's types are its MIME formats. The
// change count follows Qt's change signal, and each write of ours counts once.
// Needs the application object; main thread.
class QtPasteboard : public Pasteboard {
 public:
  QtPasteboard();
  ~QtPasteboard() override;

  int64_t changeCount() const override { return *changeCount_; }
  std::optional<std::string> string() const override;
  void setString(const std::string& text) override;
  size_t itemCount() const override;
  std::vector<std::string> itemTypes(size_t item) const override;
  std::optional<std::string> itemData(size_t item, const std::string& type) const override;
  void setItems(const std::vector<PasteboardItem>& items) override;

 private:
  // Shared with the change signal's handler.
  std::shared_ptr<int64_t> changeCount_;
  std::shared_ptr<bool> writing_;
  std::unique_ptr<QObject> context_;
};

}  // namespace vk::linux_backend
