#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Published.h"

namespace vk {

// What a row of the status item's menu is. Renderers that cannot draw a kind
// as such show its nearest plain form.
enum class MenuRowKind {
  action,     // a plain command
  check,      // a command with a check mark
  header,     // the status line with its coloured dot; never chosen
  toggle,     // a switch row; chosen flips it
  note,       // text that only explains; never chosen
  separator,
  submenu,
};

// One row of the menu, as the menu model hands it to the renderer.
struct MenuRow {
  // Stable and unique in the menu; events name rows by it.
  std::string id;
  MenuRowKind kind = MenuRowKind::action;
  std::string title;
  // Right-hand text (a dictation's age).
  std::string detail;
  // The description shown while the row is highlighted; empty for none.
  std::string hoverNote;
  bool enabled = true;
  bool hidden = false;
  bool checked = false;
  // A key that chooses the row while the menu is open ("q"); empty for none.
  std::string keyEquivalent;
  // The header's dot: 0 green (ready), 1 grey (not ready), 2 yellow (listening).
  int indicator = 0;
  // A title that may run long (a dictation's text) is cut short at its end
  // to the menu's width; every other row shows its whole text.
  bool cutShort = false;
  std::vector<MenuRow> children;

  bool operator==(const MenuRow&) const = default;
};

// What the user does with the status item's menu. `menu` is the id of the
// submenu row, or empty for the top menu.
struct StatusItemEvents {
  std::function<void(const std::string& menu)> menuWillOpen;
  std::function<void(const std::string& menu)> menuDidClose;
  // `row` is empty when the highlight left every row.
  std::function<void(const std::string& menu, const std::string& row)> highlighted;
  std::function<void(const std::string& row)> chosen;
};

// The icon of the status item: an image file, else a named symbol of the
// desktop's icon theme, else none.
struct StatusItemIcon {
  std::optional<std::filesystem::path> image;
  std::string symbol;
};

// The application's one item in the desktop's status area (the system tray)
// and the menu behind it. Main thread.
class StatusItem {
 public:
  virtual ~StatusItem() = default;
  // Whether the desktop shows status items at all.
  virtual bool isAvailable() const = 0;
  // False when neither the image nor the symbol can be shown.
  virtual bool setIcon(const StatusItemIcon& icon) = 0;
  // The text beside the icon; empty clears it.
  virtual void setTitle(const std::string& title) = 0;
  // A small orange dot on the icon: an update is waiting.
  virtual void setBadge(bool shown) = 0;
  // Installs the menu once; its structure stays, rows change through `updateRow`.
  virtual void setMenu(const MenuRow& root) = 0;
  // Replaces the row with the same id (its children included).
  virtual void updateRow(const MenuRow& row) = 0;
  [[nodiscard]] virtual Subscription observe(StatusItemEvents events) = 0;
};

struct AlertRequest {
  std::string message;
  std::string informativeText;
  // The first button accepts.
  std::vector<std::string> buttons;
  // The button that Escape and the window's close box stand for: the answer
  // that changes nothing. A dialog that names none gets `noButton` back.
  size_t cancelButton = noButton;

  static constexpr size_t noButton = static_cast<size_t>(-1);
};

// Dialogs of the application. They never block: the answer (the index of the
// button pressed; the cancel button when the dialog is dismissed) comes later
// on the main queue. Main thread.
class Alerts {
 public:
  virtual ~Alerts() = default;
  virtual void show(const AlertRequest& request, std::function<void(size_t button)> answer) = 0;
};

}  // namespace vk
