#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/MainQueue.h"

namespace vk::linux_backend {

// A thread-safe queue of timed jobs and the loop that runs them on one thread.
class EventLoop {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  void post(TimePoint due, Job job, std::shared_ptr<WorkItemState> state = nullptr, bool repeats = false);
  // Runs jobs until `quit`.
  void run();
  void quit();
  // Runs jobs until the predicate holds or the deadline passes.
  bool runUntil(TimePoint deadline, const std::function<bool()>& predicate);
  bool isLoopThread() const { return owner_.load() == std::this_thread::get_id(); }
  void setOwner(std::thread::id id) { owner_ = id; }

 private:
  struct Event {
    Job job;
    std::shared_ptr<WorkItemState> state;
    bool repeats = false;
  };
  // Waits for the next due job until `deadline`; false when none became due.
  bool runOne(TimePoint deadline);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::pair<TimePoint, uint64_t>, Event> events_;
  uint64_t sequence_ = 0;
  bool quit_ = false;
  std::atomic<std::thread::id> owner_{};
};

// The main queue of the real application: jobs run on the thread that calls `run`.
class LoopMainQueue : public MainQueue {
 public:
  LoopMainQueue();
  void async(Job job) override;
  WorkItem asyncAfter(double seconds, Job job) override;
  void postAfter(double seconds, Job job) override;
  WorkItem repeating(double interval, Job job) override;
  bool runUntil(double timeoutSeconds, const std::function<bool()>& predicate) override;
  bool isMainThread() const override { return loop_.isLoopThread(); }

  void run() { loop_.run(); }
  void quit() { loop_.quit(); }

 private:
  EventLoop loop_;
};

// A serial queue with a thread of its own. Let go of from one of its own jobs,
// it cannot wait for its thread: the thread then runs what is already due and
// ends by itself.
class ThreadSerialQueue : public SerialQueue {
 public:
  enum class Priority { normal, background };
  explicit ThreadSerialQueue(std::string label, Priority priority = Priority::normal);
  ~ThreadSerialQueue() override;
  const std::string& label() const override { return label_; }
  void async(Job job) override;
  void sync(Job job) override;
  WorkItem asyncAfter(double seconds, Job job) override;

 private:
  std::string label_;
  // Shared with the thread, which may outlive the queue.
  std::shared_ptr<EventLoop> loop_ = std::make_shared<EventLoop>();
  std::thread thread_;
};

class ThreadQueueFactory : public QueueFactory {
 public:
  std::shared_ptr<SerialQueue> makeSerialQueue(const std::string& label) override {
    return std::make_shared<ThreadSerialQueue>(label);
  }
  std::shared_ptr<SerialQueue> makeBackgroundSerialQueue(const std::string& label) override {
    return std::make_shared<ThreadSerialQueue>(label, ThreadSerialQueue::Priority::background);
  }
};

class ThreadTaskRunner : public TaskRunner {
 public:
  CancelToken detach(std::function<void(const CancelToken&)> task) override;
};

}  // namespace vk::linux_backend
