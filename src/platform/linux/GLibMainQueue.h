#pragma once

#include <thread>

#include "platform/MainQueue.h"

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace vk::linux_backend {

// The main queue of a program whose loop is GLib's (the input method, whose
// IBus engine lives on GLib's default context): jobs are sources on that
// context, run on the thread that made the queue.
class GLibMainQueue : public MainQueue {
 public:
  GLibMainQueue();
  ~GLibMainQueue() override;
  GLibMainQueue(const GLibMainQueue&) = delete;
  GLibMainQueue& operator=(const GLibMainQueue&) = delete;

  void async(Job job) override;
  WorkItem asyncAfter(double seconds, Job job) override;
  void postAfter(double seconds, Job job) override;
  WorkItem repeating(double interval, Job job) override;
  bool runUntil(double timeoutSeconds, const std::function<bool()>& predicate) override;
  bool isMainThread() const override { return std::this_thread::get_id() == owner_; }

  // Runs the loop until `quit` (any thread).
  void run();
  void quit();

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  const std::thread::id owner_;
};

}  // namespace vk::linux_backend
