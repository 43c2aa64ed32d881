#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/MainQueue.h"

class QGuiApplication;
class QObject;

namespace vk::linux_backend {

// The application object of a program with no window. Qt draws nothing here,
// so without an X display it runs on the "offscreen" platform instead of
// refusing to start.
std::unique_ptr<QGuiApplication> makeGuiApplication(int& argc, char** argv, bool haveXDisplay);

// The main queue on Qt's event loop. Made on the thread that made the
// application, after the application; `async` may be called from any thread.
class QtMainQueue : public MainQueue {
 public:
  QtMainQueue();
  ~QtMainQueue() override;
  void async(Job job) override;
  WorkItem asyncAfter(double seconds, Job job) override;
  void postAfter(double seconds, Job job) override;
  WorkItem repeating(double interval, Job job) override;
  bool runUntil(double timeoutSeconds, const std::function<bool()>& predicate) override;
  bool isMainThread() const override { return std::this_thread::get_id() == mainThread_; }

  // Runs the application's event loop until `quit`.
  void run();
  // From any thread: the loop ends once the jobs already posted have run.
  void quit();
  // On the main thread, after the loop: drops the jobs and timers still
  // waiting. Jobs that hold the queue would otherwise keep it, and all they
  // hold, alive past the end of the program.
  void discardPending();

 private:
  void startTimer(double seconds, Job job);
  void startRepeating(double interval, Job job, std::shared_ptr<WorkItemState> state);

  // Posted jobs wait here, behind a lock of our own rather than only Qt's
  // event queue, so that thread checkers see the hand-over.
  struct Inbox {
    std::mutex mutex;
    std::deque<Job> jobs;
  };
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
  // Jobs and timers are delivered to this object; they go away with it.
  std::unique_ptr<QObject> context_;
  std::thread::id mainThread_;
};

}  // namespace vk::linux_backend
