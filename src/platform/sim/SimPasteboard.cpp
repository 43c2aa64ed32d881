/*
 * The contents are a list of items, each mapping types to data, and are replaced as a whole
 * through `setItems`, which advances the change count. A fetch by another program asks the current
 * answer handler first and falls back to the stored items when it gives nothing. The workspace and
 * clock are held weakly, so desktop questions have no answer before `placeOn` or once the object
 * they need is gone.
 */
#include "platform/sim/SimPasteboard.h"

#include "platform/Unicode.h"

namespace vk::sim {

std::optional<std::string> SimPasteboard::string() const {
  for (size_t i = 0; i < items_.size(); ++i) {
    // The first item with readable plain text wins: with an image in item 0 and text in item 1,
    // the text of item 1 is returned.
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
  // The marks go by item index and would otherwise hit the new items, so a test must set them
  // after the contents.
  unreadable.clear();
  ++changeCount_;
  return true;
}

Subscription SimPasteboard::answerRequests(Answer answer) {
  answer_->answer = std::move(answer);
  // If handle A gets generation 1 and B then gets 2, ending A compares 1 with 2 and keeps B's
  // answer, while ending B clears it.
  const uint64_t generation = ++answer_->generation;
  // A newer handle's answer stays when an older handle goes.
  return Subscription([weak = std::weak_ptr<AnswerSlot>(answer_), generation] {
    if (auto slot = weak.lock(); slot && slot->generation == generation) slot->answer = nullptr;
  });
}

void SimPasteboard::placeOn(std::shared_ptr<SimWorkspace> workspace, std::shared_ptr<VirtualTime> time) {
  workspace_ = workspace;
  time_ = time;
}

std::optional<uint64_t> SimPasteboard::desktopTime() {
  auto time = time_.lock();
  if (!time) return std::nullopt;
  return time->uptimeNanoseconds() / 1'000'000;
}

std::optional<Subscription> SimPasteboard::whenKeysHandled(uint64_t window, std::function<void()> handled) {
  auto workspace = workspace_.lock();
  auto time = time_.lock();
  auto app = workspace ? workspace->owner(window) : nullptr;
  if (!app || !time || !app->answersPings) return std::nullopt;
  // The keys it has go first: they come due no later than this.
  auto item = std::make_shared<WorkItem>(
      time->asyncAfter(app->handlesKeysAfter + app->answersPingsAfter, std::move(handled)));
  return Subscription([item] { item->cancel(); });
}

bool SimPasteboard::belongsTo(const PasteboardRequestor& requestor, std::optional<uint64_t> window,
                              std::optional<int32_t> pid) const {
  // When either side names neither a window nor a process, nothing can tell them apart and they
  // count as a match.
  if ((!requestor.window && !requestor.pid) || (!window && !pid)) return true;
  // One agreement is enough: window 5, pid 9 matches window 7, pid 9. The presence tests matter
  // because two empty optionals compare equal.
  return (requestor.window && requestor.window == window) || (requestor.pid && requestor.pid == pid);
}

std::optional<std::string> SimPasteboard::answered(const PasteboardRequestor& requestor, PasteboardRequest::Kind kind,
                                                   std::optional<uint64_t> stamp) {
  if (!answer_->answer) return std::nullopt;
  // A copy: the answer may end its own handle.
  Answer answer = answer_->answer;
  return answer(PasteboardRequest{requestor, kind, stamp});
}

std::optional<std::string> SimPasteboard::fetchString(const PasteboardRequestor& requestor,
                                                      std::optional<uint64_t> stamp) {
  if (auto text = answered(requestor, PasteboardRequest::Kind::text, stamp)) return text;
  return string();
}

std::vector<std::string> SimPasteboard::fetchFormats(const PasteboardRequestor& requestor,
                                                     std::optional<uint64_t> stamp) {
  // Only the presence of an answer counts here; its text is ignored.
  if (answered(requestor, PasteboardRequest::Kind::formats, stamp)) return {plainTextType};
  std::vector<std::string> types;
  for (size_t i = 0; i < items_.size(); ++i)
    for (auto& type : itemTypes(i)) types.push_back(std::move(type));
  return types;
}

void SimPasteboard::setNonText() { setItems({PasteboardItem{{"public.png", std::string("\x89PNG", 4)}}}); }

}  // namespace vk::sim
