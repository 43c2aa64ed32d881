/*
 * Keeps the icon and menu it was last given and plays user actions back to a single observer. Menu
 * changes land in root_, and choose looks its row up in that same tree, so a test acts on what was
 * last rendered. The observer sits in slot_, which its subscription can empty.
 */
#include "platform/sim/SimStatusItem.h"

#include <filesystem>
#include <stdexcept>

namespace vk::sim {

bool SimStatusItem::setIcon(const StatusItemIcon& icon) {
  std::error_code error;
  // An image file wins over a symbol. The error_code overload reports a failed lookup as false
  // instead of throwing, so the symbol is tried next.
  if (icon.image && imagesLoad && std::filesystem::is_regular_file(*icon.image, error)) {
    shownIcon_ = icon.image->string();
    return true;
  }
  if (!icon.symbol.empty() && symbols.count(icon.symbol)) {
    shownIcon_ = icon.symbol;
    return true;
  }
  shownIcon_.clear();
  return false;
}

void SimStatusItem::setMenu(const MenuRow& root) {
  root_ = root;
  hasMenu_ = true;
  ++setMenuCount_;
}

MenuRow* SimStatusItem::find(MenuRow& in, const std::string& id) {
  if (in.id == id) return &in;
  for (auto& child : in.children)
    if (MenuRow* found = find(child, id)) return found;
  return nullptr;
}

void SimStatusItem::updateRow(const MenuRow& row) {
  // Replaces the whole row, children included; an unknown id changes nothing.
  if (MenuRow* target = find(root_, row.id)) *target = row;
}

const MenuRow& SimStatusItem::row(const std::string& id) const {
  if (MenuRow* found = const_cast<SimStatusItem*>(this)->find(const_cast<MenuRow&>(root_), id)) return *found;
  throw std::out_of_range("no menu row " + id);
}

Subscription SimStatusItem::observe(StatusItemEvents events) {
  *slot_ = std::make_shared<StatusItemEvents>(std::move(events));
  std::weak_ptr<std::shared_ptr<StatusItemEvents>> weak = slot_;
  return Subscription([weak] {
    if (auto slot = weak.lock()) slot->reset();
  });
}

void SimStatusItem::open(const std::string& menu) {
  // The local copy keeps the handlers alive if the callback drops its own subscription.
  if (auto events = *slot_; events && events->menuWillOpen) events->menuWillOpen(menu);
}

void SimStatusItem::close(const std::string& menu) {
  if (auto events = *slot_; events && events->menuDidClose) events->menuDidClose(menu);
}

void SimStatusItem::highlight(const std::string& menu, const std::string& row) {
  if (auto events = *slot_; events && events->highlighted) events->highlighted(menu, row);
}

bool SimStatusItem::choose(const std::string& id) {
  MenuRow* target = find(root_, id);
  if (!target || !target->enabled || target->hidden) return false;
  if (auto events = *slot_; events && events->chosen) events->chosen(id);
  // True even when nobody observes.
  return true;
}

}  // namespace vk::sim
