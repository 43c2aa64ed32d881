#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/Clock.h"
#include "platform/MainQueue.h"

namespace vk::sim {

// One virtual clock that runs the main queue, every serial queue and every
// detached task on the test's own thread. Nothing runs until the test calls
// `advance` or `runUntilIdle`, so every delay is exact and instant.
class VirtualTime : public Clock, public MainQueue, public QueueFactory, public TaskRunner,
                    public std::enable_shared_from_this<VirtualTime> {
 public:
  static std::shared_ptr<VirtualTime> create();

  // Clock
  uint64_t uptimeNanoseconds() const override { return nowNs_; }
  WallTime now() const override;

  // MainQueue
  void async(Job job) override;
  WorkItem asyncAfter(double seconds, Job job) override;
  void postAfter(double seconds, Job job) override;
  WorkItem repeating(double interval, Job job) override;
  bool runUntil(double timeoutSeconds, const std::function<bool()>& predicate) override;
  bool isMainThread() const override { return runningQueue_ == nullptr; }

  // QueueFactory
  std::shared_ptr<SerialQueue> makeSerialQueue(const std::string& label) override;

  // TaskRunner
  CancelToken detach(std::function<void(const CancelToken&)> task) override;

  // Test driving.
  void advance(double seconds);
  void runUntilIdle();
  // Advances to the next due job and runs it; false when nothing is scheduled.
  bool step();
  size_t pendingCount() const;
  double seconds() const { return static_cast<double>(nowNs_) / 1e9; }
  void setWallTime(WallTime wall);

  // Used by the simulated serial queues.
  void post(uint64_t dueNs, Job job, std::shared_ptr<WorkItemState> state, const void* queue);
  void drainQueue(const void* queue);

 private:
  VirtualTime() = default;
  struct Event {
    Job job;
    std::shared_ptr<WorkItemState> state;
    const void* queue = nullptr;
    bool repeats = false;
  };
  struct Repeat {
    Job job;
    uint64_t step;
    std::shared_ptr<WorkItemState> state;
  };
  void postRepeat(const std::shared_ptr<Repeat>& repeat);
  using Key = std::pair<uint64_t, uint64_t>;  // due, sequence
  struct Due {
    uint64_t dueNs;
    Event event;
  };
  // Removes the first event due by `limitNs` (of `queue` only, when `onlyQueue`).
  std::optional<Due> takeNext(uint64_t limitNs, bool onlyQueue = false, const void* queue = nullptr);
  void run(Due due);
  static uint64_t toNs(double seconds);

  std::atomic<uint64_t> nowNs_{1'000'000'000'000ULL};  // uptime starts at 1000 s
  WallTime wallAtZero_{};
  mutable std::mutex mutex_;  // guards sequence_ and events_
  uint64_t sequence_ = 0;
  std::map<Key, Event> events_;
  const void* runningQueue_ = nullptr;
};

}  // namespace vk::sim
