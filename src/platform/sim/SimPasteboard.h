#pragma once

#include <map>
#include <memory>
#include <set>
#include <utility>

#include "platform/Pasteboard.h"
#include "platform/sim/SimWorkspace.h"
#include "platform/sim/VirtualTime.h"

namespace vk::sim {

// An in-memory pasteboard. Tests play the user copying text with `setString`,
// copying something else (an image) with `setNonText`, a type whose data
// cannot be read with `unreadable`, another program asking for the contents
// (to paste them, or to keep them in a history) with `fetchFormats` and
// `fetchString`, and a desktop that refuses our writes (another program took
// the clipboard later than our write claims) with `refusesWrites`. A
// requestor is the same application as a window or process when it names
// that window or that process. Placed on a desktop, it tells the desktop's
// time (the virtual clock's milliseconds) and when an application has
// handled its keys.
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
  Subscription answerRequests(Answer answer) override;
  std::optional<uint64_t> desktopTime() override;
  std::optional<Subscription> whenKeysHandled(uint64_t window, std::function<void()> handled) override;
  bool belongsTo(const PasteboardRequestor& requestor, std::optional<uint64_t> window,
                 std::optional<int32_t> pid) const override;

  void placeOn(std::shared_ptr<SimWorkspace> workspace, std::shared_ptr<VirtualTime> time);
  void setNonText();
  // Another program asks for the text, its request stamped with `stamp`
  // (see `PasteboardRequest`): what it gets.
  std::optional<std::string> fetchString(const PasteboardRequestor& requestor = {},
                                         std::optional<uint64_t> stamp = std::nullopt);
  // Another program asks which formats the contents come in: the types it gets.
  std::vector<std::string> fetchFormats(const PasteboardRequestor& requestor = {},
                                        std::optional<uint64_t> stamp = std::nullopt);
  const std::vector<PasteboardItem>& items() const { return items_; }
  // (item index, type) pairs whose data reads as none.
  std::set<std::pair<size_t, std::string>> unreadable;
  bool refusesWrites = false;

 private:
  std::optional<std::string> answered(const PasteboardRequestor& requestor, PasteboardRequest::Kind kind,
                                      std::optional<uint64_t> stamp);

  int64_t changeCount_ = 0;
  std::vector<PasteboardItem> items_;
  struct AnswerSlot {
    Answer answer;
    uint64_t generation = 0;
  };
  std::shared_ptr<AnswerSlot> answer_ = std::make_shared<AnswerSlot>();
  std::weak_ptr<SimWorkspace> workspace_;
  std::weak_ptr<VirtualTime> time_;
};

}  // namespace vk::sim
