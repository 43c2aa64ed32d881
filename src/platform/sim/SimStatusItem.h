#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/StatusItem.h"

namespace vk::sim {

// A status area the tests look at and click in: it keeps the menu as
// rendered and plays the user who opens, highlights and chooses.
class SimStatusItem : public StatusItem {
 public:
  bool isAvailable() const override { return available; }
  bool setIcon(const StatusItemIcon& icon) override;
  void setTitle(const std::string& title) override { title_ = title; }
  void setBadge(bool shown) override { badge_ = shown; }
  void setMenu(const MenuRow& root) override;
  void updateRow(const MenuRow& row) override;
  [[nodiscard]] Subscription observe(StatusItemEvents events) override;

  const std::string& title() const { return title_; }
  bool hasBadge() const { return badge_; }
  // The icon shown: an image file, a symbol, or empty.
  const std::string& shownIcon() const { return shownIcon_; }
  bool hasMenu() const { return hasMenu_; }
  const MenuRow& menu() const { return root_; }
  // The row with that id; throws std::out_of_range when there is none.
  const MenuRow& row(const std::string& id) const;
  size_t setMenuCount() const { return setMenuCount_; }

  // The user.
  void open(const std::string& menu = "");
  void close(const std::string& menu = "");
  void highlight(const std::string& menu, const std::string& row);
  // Chooses an enabled, shown row; false (and nothing sent) otherwise.
  bool choose(const std::string& row);

  bool available = true;
  // Images and symbols the desktop can show; every image file that exists when empty.
  std::set<std::string> symbols{"audio-input-microphone", "media-record", "microphone-sensitivity-muted"};
  bool imagesLoad = true;

 private:
  MenuRow* find(MenuRow& in, const std::string& id);

  std::string title_;
  bool badge_ = false;
  std::string shownIcon_;
  MenuRow root_;
  bool hasMenu_ = false;
  size_t setMenuCount_ = 0;
  // The observer's events; the subscription empties the slot, whoever goes first.
  std::shared_ptr<std::shared_ptr<StatusItemEvents>> slot_ = std::make_shared<std::shared_ptr<StatusItemEvents>>();
};

// Dialogs that wait for the test to answer.
class SimAlerts : public Alerts {
 public:
  void show(const AlertRequest& request, std::function<void(size_t)> answer) override {
    shown.push_back(request);
    pending_.push_back({request.cancelButton, std::move(answer)});
  }
  bool hasPending() const { return !pending_.empty(); }
  // Presses a button of the oldest open dialog; false when none is open.
  bool answer(size_t button) {
    if (pending_.empty()) return false;
    auto callback = std::move(pending_.front().answer);
    pending_.erase(pending_.begin());
    callback(button);
    return true;
  }
  // Escape or the close box on the oldest open dialog: the answer it names for it.
  bool dismiss() { return !pending_.empty() && answer(pending_.front().cancelButton); }

  std::vector<AlertRequest> shown;

 private:
  struct Pending {
    size_t cancelButton;
    std::function<void(size_t)> answer;
  };
  std::vector<Pending> pending_;
};

}  // namespace vk::sim
