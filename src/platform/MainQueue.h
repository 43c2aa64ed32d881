#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/WorkItem.h"

namespace vk {

using Job = std::function<void()>;

// The main thread's queue: all state of the coordinator, recogniser, pipeline,
// inserter and menu is touched only from jobs run here.
class MainQueue {
 public:
  virtual ~MainQueue() = default;
  // Runs the job on the main thread after everything already posted.
  virtual void async(Job job) = 0;
  // Runs the job after `seconds`; the returned item cancels it.
  [[nodiscard]] virtual WorkItem asyncAfter(double seconds, Job job) = 0;
  // Fire-and-forget delayed job, for work nobody needs to cancel.
  virtual void postAfter(double seconds, Job job) = 0;
  // Runs the job every `interval` seconds until the item is cancelled.
  [[nodiscard]] virtual WorkItem repeating(double interval, Job job) = 0;
  // Runs the loop from inside a job until `predicate` holds or `timeoutSeconds`
  // have passed; returns whether the predicate held.
  virtual bool runUntil(double timeoutSeconds, const std::function<bool()>& predicate) = 0;
  virtual bool isMainThread() const = 0;
};

// A named serial queue: jobs run one at a time, in order, off the main thread.
class SerialQueue {
 public:
  virtual ~SerialQueue() = default;
  virtual const std::string& label() const = 0;
  virtual void async(Job job) = 0;
  // Waits until the job has run on the queue. Never call it from the queue itself.
  virtual void sync(Job job) = 0;
  [[nodiscard]] virtual WorkItem asyncAfter(double seconds, Job job) = 0;
};

class QueueFactory {
 public:
  virtual ~QueueFactory() = default;
  virtual std::shared_ptr<SerialQueue> makeSerialQueue(const std::string& label) = 0;
  // A queue whose jobs give way to the program's other work when the CPU is
  // busy; where the platform cannot tell them apart, an ordinary one.
  virtual std::shared_ptr<SerialQueue> makeBackgroundSerialQueue(const std::string& label) {
    return makeSerialQueue(label);
  }
};

// Cooperative cancellation for detached tasks.
class CancelToken {
 public:
  CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void cancel() const { *flag_ = true; }
  bool isCancelled() const { return *flag_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// Detached asynchronous tasks. A task checks its token and hops back to the
// main queue for every effect on main-thread state.
class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  virtual CancelToken detach(std::function<void(const CancelToken&)> task) = 0;
};

}  // namespace vk
