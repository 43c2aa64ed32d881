#include "platform/sim/SimPasteboard.h"

#include "platform/Unicode.h"

namespace vk::sim {

std::optional<std::string> SimPasteboard::string() const {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (auto data = itemData(i, plainTextType)) return unicode::sanitizeUtf8(*data);
  }
  return std::nullopt;
}

bool SimPasteboard::setString(const std::string& text) {
  return setItems({PasteboardItem{{plainTextType, unicode::sanitizeUtf8(text)}}});
}

std::vector<std::string> SimPasteboard::itemTypes(size_t item) const {
  std::vector<std::string> types;
  if (item < items_.size()) {
    for (const auto& [type, data] : items_[item]) types.push_back(type);
  }
  return types;
}

std::optional<std::string> SimPasteboard::itemData(size_t item, const std::string& type) const {
  if (item >= items_.size() || unreadable.count({item, type})) return std::nullopt;
  auto it = items_[item].find(type);
  if (it == items_[item].end()) return std::nullopt;
  return it->second;
}

bool SimPasteboard::setItems(const std::vector<PasteboardItem>& items) {
  if (refusesWrites) return false;
  items_ = items;
  unreadable.clear();
  ++changeCount_;
  return true;
}

std::optional<std::string> SimPasteboard::fetchString() {
  auto text = string();
  fetched_.send(changeCount_);
  return text;
}

void SimPasteboard::setNonText() { setItems({PasteboardItem{{"public.png", std::string("\x89PNG", 4)}}}); }

}  // namespace vk::sim
