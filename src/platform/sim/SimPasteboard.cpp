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

bool SimPasteboard::belongsTo(const PasteboardRequestor& requestor, std::optional<uint64_t> window,
                              std::optional<int32_t> pid) const {
  if ((!requestor.window && !requestor.pid) || (!window && !pid)) return true;
  return (requestor.window && requestor.window == window) || (requestor.pid && requestor.pid == pid);
}

Subscription SimPasteboard::refuseFetches(std::optional<uint64_t> window, std::optional<int32_t> pid) {
  const uint64_t id = nextRefusal_++;
  (*refusals_)[id] = Refusal{window, pid};
  return Subscription([weak = std::weak_ptr(refusals_), id] {
    if (auto refusals = weak.lock()) refusals->erase(id);
  });
}

std::optional<std::string> SimPasteboard::fetchString(const PasteboardRequestor& requestor) {
  for (const auto& [id, refusal] : *refusals_)
    if (belongsTo(requestor, refusal.window, refusal.pid)) return std::nullopt;
  auto text = string();
  fetched_.send(PasteboardFetch{changeCount_, requestor});
  return text;
}

void SimPasteboard::setNonText() { setItems({PasteboardItem{{"public.png", std::string("\x89PNG", 4)}}}); }

}  // namespace vk::sim
