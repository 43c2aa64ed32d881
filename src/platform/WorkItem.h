#pragma once

#include <atomic>
#include <memory>

namespace vk {

// Shared between a scheduled job and the handle that owns it.
struct WorkItemState {
  std::atomic<bool> cancelled{false};
  std::atomic<bool> finished{false};
};

// A move-only handle on scheduled work. Destroying or replacing the handle
// cancels the work, so a timer held in a field is re-armed by assignment and
// goes away with its owner.
class WorkItem {
 public:
  WorkItem() = default;
  explicit WorkItem(std::shared_ptr<WorkItemState> state) : state_(std::move(state)) {}
  WorkItem(const WorkItem&) = delete;
  WorkItem& operator=(const WorkItem&) = delete;
  WorkItem(WorkItem&& other) noexcept : state_(std::move(other.state_)) {}
  WorkItem& operator=(WorkItem&& other) noexcept {
    if (this != &other) {
      cancel();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WorkItem() { cancel(); }

  void cancel() {
    if (state_) state_->cancelled = true;
    state_.reset();
  }
  // True while the work is scheduled and has neither run nor been cancelled.
  bool isPending() const { return state_ && !state_->cancelled && !state_->finished; }
  explicit operator bool() const { return isPending(); }

 private:
  std::shared_ptr<WorkItemState> state_;
};

}  // namespace vk
