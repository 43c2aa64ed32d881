#include "platform/linux/EventLoop.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>

namespace vk::linux_backend {

namespace {

EventLoop::TimePoint after(double seconds) {
  auto now = std::chrono::steady_clock::now();
  if (!(seconds > 0)) return now;
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

struct Repeat {
  Job job;
  double interval;
  std::shared_ptr<WorkItemState> state;
};

void postRepeat(EventLoop& loop, const std::shared_ptr<Repeat>& repeat) {
  loop.post(
      after(repeat->interval),
      [&loop, repeat] {
        repeat->job();
        if (!repeat->state->cancelled) postRepeat(loop, repeat);
      },
      repeat->state, true);
}

}  // namespace

void EventLoop::post(TimePoint due, Job job, std::shared_ptr<WorkItemState> state, bool repeats) {
  {
    std::lock_guard lock(mutex_);
    events_.emplace(std::make_pair(due, sequence_++), Event{std::move(job), std::move(state), repeats});
  }
  wake_.notify_all();
}

bool EventLoop::runOne(TimePoint deadline) {
  Event event;
  {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (quit_) return false;
      auto now = std::chrono::steady_clock::now();
      if (!events_.empty() && events_.begin()->first.first <= now) break;
      if (now >= deadline) return false;
      TimePoint wakeAt = deadline;
      if (!events_.empty() && events_.begin()->first.first < wakeAt) wakeAt = events_.begin()->first.first;
      wake_.wait_until(lock, wakeAt);
    }
    event = std::move(events_.begin()->second);
    events_.erase(events_.begin());
  }
  if (event.state && event.state->cancelled) return true;
  event.job();
  if (event.state && !event.repeats) event.state->finished = true;
  return true;
}

void EventLoop::run() {
  while (runOne(TimePoint::max())) {
  }
  std::lock_guard lock(mutex_);
  quit_ = false;
}

void EventLoop::quit() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
}

bool EventLoop::runUntil(TimePoint deadline, const std::function<bool()>& predicate) {
  // Wake at least every 10 ms: the predicate may be changed by another thread
  // without anything being posted here.
  while (!predicate()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return predicate();
    if (!runOne(std::min(deadline, now + std::chrono::milliseconds(10)))) {
      std::lock_guard lock(mutex_);
      if (quit_) return predicate();
    }
  }
  return true;
}

LoopMainQueue::LoopMainQueue() { loop_.setOwner(std::this_thread::get_id()); }

void LoopMainQueue::async(Job job) { loop_.post(after(0), std::move(job)); }

WorkItem LoopMainQueue::asyncAfter(double seconds, Job job) {
  auto state = std::make_shared<WorkItemState>();
  loop_.post(after(seconds), std::move(job), state);
  return WorkItem(state);
}

void LoopMainQueue::postAfter(double seconds, Job job) { loop_.post(after(seconds), std::move(job)); }

WorkItem LoopMainQueue::repeating(double interval, Job job) {
  auto repeat = std::make_shared<Repeat>(Repeat{std::move(job), interval, std::make_shared<WorkItemState>()});
  postRepeat(loop_, repeat);
  return WorkItem(repeat->state);
}

bool LoopMainQueue::runUntil(double timeoutSeconds, const std::function<bool()>& predicate) {
  return loop_.runUntil(after(timeoutSeconds), predicate);
}

namespace {
// How much nicer a background thread is than the program. Under a busy CPU
// it gets about a tenth of what an ordinary thread gets (at a third, two CPU
// hogs still kept the ordinary decoder behind its audio); with the CPU free
// it runs as fast.
constexpr int backgroundNiceness = 10;

// Only the calling thread: on Linux a thread's own id names it alone. A
// thread may always lower its priority but never raise it again, so it keeps
// the lower one for life. Failing, it runs as an ordinary thread.
void lowerThisThreadsPriority() {
  const auto self = static_cast<id_t>(gettid());
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, self);
  if (errno != 0) return;
  setpriority(PRIO_PROCESS, self, std::min(nice + backgroundNiceness, 19));
}
}  // namespace

ThreadSerialQueue::ThreadSerialQueue(std::string label, Priority priority) : label_(std::move(label)) {
  thread_ = std::thread([loop = loop_, priority] {
    if (priority == Priority::background) lowerThisThreadsPriority();
    loop->setOwner(std::this_thread::get_id());
    loop->run();
  });
}

ThreadSerialQueue::~ThreadSerialQueue() {
  // Let what is already due finish, then stop.
  loop_->post(after(0), [loop = loop_.get()] { loop->quit(); });
  // Joining our own thread would never end (and throws).
  if (loop_->isLoopThread())
    thread_.detach();
  else
    thread_.join();
}

void ThreadSerialQueue::async(Job job) { loop_->post(after(0), std::move(job)); }

void ThreadSerialQueue::sync(Job job) {
  if (loop_->isLoopThread()) {
    job();  // waiting on ourselves would never end
    return;
  }
  std::promise<void> done;
  loop_->post(after(0), [&] {
    job();
    done.set_value();
  });
  done.get_future().wait();
}

WorkItem ThreadSerialQueue::asyncAfter(double seconds, Job job) {
  auto state = std::make_shared<WorkItemState>();
  loop_->post(after(seconds), std::move(job), state);
  return WorkItem(state);
}

CancelToken ThreadTaskRunner::detach(std::function<void(const CancelToken&)> task) {
  CancelToken token;
  std::thread([task = std::move(task), token] { task(token); }).detach();
  return token;
}

}  // namespace vk::linux_backend
