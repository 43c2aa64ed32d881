#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/StatusItem.h"

class QAction;
class QIcon;
class QMenu;
class QSystemTrayIcon;

namespace vk::linux_backend {

// The status item as a system-tray icon with a Qt menu. A tray host that
// embeds the icon (XEmbed) shows Qt's own menu, where the header and the
// notes are widgets; a StatusNotifierItem host gets the menu over D-Bus,
// where every row is a plain line. No tray shows a title beside its icon: the
// title is the icon's tool tip. Needs the application object (QApplication);
// main thread.
class QtStatusItem : public StatusItem {
 public:
  QtStatusItem();
  ~QtStatusItem() override;
  QtStatusItem(const QtStatusItem&) = delete;
  QtStatusItem& operator=(const QtStatusItem&) = delete;

  bool isAvailable() const override;
  bool setIcon(const StatusItemIcon& icon) override;
  void setTitle(const std::string& title) override;
  void setBadge(bool shown) override;
  void setMenu(const MenuRow& root) override;
  void updateRow(const MenuRow& row) override;
  [[nodiscard]] Subscription observe(StatusItemEvents events) override;

 private:
  void addRow(QMenu& menu, const MenuRow& row);
  void applyRow(const MenuRow& row);
  void showNoteLines(const MenuRow& row, QAction& action);
  // Drops the row and its children from what is shown.
  void forget(const MenuRow& row);
  void watchMenu(QMenu& menu, const std::string& menuID);
  void showIcon();
  std::shared_ptr<StatusItemEvents> events() const { return *slot_; }

  std::unique_ptr<QSystemTrayIcon> tray_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QIcon> icon_;
  bool badge_ = false;
  std::map<std::string, QAction*> actions_;
  // The rows after a note's own that hold its further lines, by the note's id.
  std::map<std::string, std::vector<QAction*>> noteLines_;
  std::map<std::string, MenuRow> shown_;
  std::shared_ptr<std::shared_ptr<StatusItemEvents>> slot_ = std::make_shared<std::shared_ptr<StatusItemEvents>>();
};

// Dialogs as Qt message boxes, shown without blocking the main loop.
class QtAlerts : public Alerts {
 public:
  void show(const AlertRequest& request, std::function<void(size_t button)> answer) override;
};

}  // namespace vk::linux_backend
