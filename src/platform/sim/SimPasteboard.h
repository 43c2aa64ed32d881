#pragma once

#include <map>
#include <memory>
#include <set>
#include <utility>

#include "platform/Pasteboard.h"

namespace vk::sim {

// An in-memory pasteboard. Tests play the user copying text with `setString`,
// copying something else (an image) with `setNonText`, a type whose data
// cannot be read with `unreadable`, another program pasting (fetching the
// contents) with `fetchString`, and a desktop that refuses our writes (another
// program took the clipboard later than our write claims) with `refusesWrites`.
// A requestor is the same application as a window or process when it names
// that window or that process.
class SimPasteboard : public Pasteboard {
 public:
  static constexpr const char* plainTextType = "public.utf8-plain-text";

  int64_t changeCount() const override { return changeCount_; }
  std::optional<std::string> string() const override;
  bool setString(const std::string& text) override;
  size_t itemCount() const override { return items_.size(); }
  std::vector<std::string> itemTypes(size_t item) const override;
  std::optional<std::string> itemData(size_t item, const std::string& type) const override;
  bool setItems(const std::vector<PasteboardItem>& items) override;
  Subscription onFetch(std::function<void(const PasteboardFetch&)> handler) override {
    return fetched_.subscribe(std::move(handler));
  }
  bool belongsTo(const PasteboardRequestor& requestor, std::optional<uint64_t> window,
                 std::optional<int32_t> pid) const override;
  Subscription refuseFetches(std::optional<uint64_t> window, std::optional<int32_t> pid) override;

  void setNonText();
  // Another program reads the text (to paste it, or to keep it in a history):
  // the fetch is announced, unless the request is refused (then none).
  std::optional<std::string> fetchString(const PasteboardRequestor& requestor = {});
  const std::vector<PasteboardItem>& items() const { return items_; }
  // (item index, type) pairs whose data reads as none.
  std::set<std::pair<size_t, std::string>> unreadable;
  bool refusesWrites = false;

 private:
  int64_t changeCount_ = 0;
  std::vector<PasteboardItem> items_;
  Subject<PasteboardFetch> fetched_;
  struct Refusal {
    std::optional<uint64_t> window;
    std::optional<int32_t> pid;
  };
  std::shared_ptr<std::map<uint64_t, Refusal>> refusals_ = std::make_shared<std::map<uint64_t, Refusal>>();
  uint64_t nextRefusal_ = 0;
};

}  // namespace vk::sim
