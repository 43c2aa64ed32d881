/*
 * Runs all work from one map of events ordered by due time, on the thread that drives the clock.
 * Main-queue calls, serial queues and detached tasks all go through post or postRepeat, differing
 * in the queue tag they carry. The driving methods repeatedly take the next due event with
 * takeNext and hand it to run, which moves the clock forward to it. Time passes only there or when
 * a driving method reaches its target.
 */
#include "platform/sim/VirtualTime.h"

#include <cmath>

namespace vk::sim {

namespace {

class SimSerialQueue : public SerialQueue {
 public:
  // Holds the clock weakly, so a queue does not prolong its life. Once the clock is gone, async
  // drops its job, while sync still runs it.
  SimSerialQueue(std::weak_ptr<VirtualTime> time, std::string label) : time_(std::move(time)), label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  void async(Job job) override {
    if (auto t = time_.lock()) t->post(t->uptimeNanoseconds(), std::move(job), nullptr, this);
  }
  void sync(Job job) override {
    // Everything already queued here runs first, as on a real serial queue.
    if (auto t = time_.lock()) t->drainQueue(this);
    job();
  }
  WorkItem asyncAfter(double seconds, Job job) override {
    auto state = std::make_shared<WorkItemState>();
    if (auto t = time_.lock()) {
      uint64_t delay = seconds > 0 ? static_cast<uint64_t>(std::llround(seconds * 1e9)) : 0;
      t->post(t->uptimeNanoseconds() + delay, std::move(job), state, this);
    }
    return WorkItem(state);
  }

 private:
  std::weak_ptr<VirtualTime> time_;
  std::string label_;
};

}  // namespace

// The result must be owned by a shared_ptr, because makeSerialQueue and postRepeat rely on
// weak_from_this.
std::shared_ptr<VirtualTime> VirtualTime::create() {
  auto t = std::shared_ptr<VirtualTime>(new VirtualTime());
  // A fixed wall clock so dates in files and logs are reproducible.
  t->setWallTime(std::chrono::system_clock::from_time_t(1'798'761'600));  // 2027-01-01T00:00:00Z
  return t;
}

uint64_t VirtualTime::toNs(double seconds) {
  // Written as a negation so that NaN also gives 0, like zero and negative delays. A delay of 0.03
  // becomes 30,000,000 ns.
  if (!(seconds > 0)) return 0;
  return static_cast<uint64_t>(std::llround(seconds * 1e9));
}

WallTime VirtualTime::now() const {
  return wallAtZero_ + std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(nowNs_.load()));
}

void VirtualTime::setWallTime(WallTime wall) {
  // Stores the wall time at uptime zero, so now() only has to add the uptime. At the starting
  // uptime of 1000 s this is the given time minus 1000 s.
  wallAtZero_ = wall - std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(nowNs_.load()));
}

void VirtualTime::post(uint64_t dueNs, Job job, std::shared_ptr<WorkItemState> state, const void* queue) {
  std::lock_guard lock(mutex_);
  // The sequence number keeps events with equal due times in posting order.
  events_.emplace(Key{dueNs, sequence_++}, Event{std::move(job), std::move(state), queue, false});
}

void VirtualTime::async(Job job) { post(nowNs_, std::move(job), nullptr, nullptr); }

WorkItem VirtualTime::asyncAfter(double seconds, Job job) {
  auto state = std::make_shared<WorkItemState>();
  post(nowNs_ + toNs(seconds), std::move(job), state, nullptr);
  return WorkItem(state);
}

void VirtualTime::postAfter(double seconds, Job job) { post(nowNs_ + toNs(seconds), std::move(job), nullptr, nullptr); }

WorkItem VirtualTime::repeating(double interval, Job job) {
  // A step of at least 1 ns keeps a zero interval from coming due again at the same instant, which
  // would stop advance from ever returning.
  auto repeat = std::make_shared<Repeat>(Repeat{std::move(job), std::max<uint64_t>(toNs(interval), 1),
                                                std::make_shared<WorkItemState>()});
  postRepeat(repeat);
  return WorkItem(repeat->state);
}

void VirtualTime::postRepeat(const std::shared_ptr<Repeat>& repeat) {
  // The event is stored inside the clock, so a strong pointer here would form a cycle and keep the
  // clock alive.
  std::weak_ptr<VirtualTime> weak = weak_from_this();
  Event event{[weak, repeat] {
                repeat->job();
                auto self = weak.lock();
                if (self && !repeat->state->cancelled) self->postRepeat(repeat);
              },
              repeat->state, nullptr, true};
  std::lock_guard lock(mutex_);
  // The next round is counted from the time after the job has run, and a job that cancels its own
  // item is not posted again.
  events_.emplace(Key{nowNs_ + repeat->step, sequence_++}, std::move(event));
}

std::optional<VirtualTime::Due> VirtualTime::takeNext(uint64_t limitNs, bool onlyQueue, const void* queue) {
  std::lock_guard lock(mutex_);
  auto it = events_.begin();
  if (onlyQueue)
    while (it != events_.end() && it->second.queue != queue) ++it;
  if (it == events_.end() || it->first.first > limitNs) return std::nullopt;
  // The event leaves the map before it runs and the lock is released on return, so a job may post
  // more work without deadlocking.
  Due due{it->first.first, std::move(it->second)};
  events_.erase(it);
  return due;
}

void VirtualTime::run(Due due) {
  // The clock never moves back, and a cancelled event still moves it forward to its due time.
  if (due.dueNs > nowNs_) nowNs_ = due.dueNs;
  Event& event = due.event;
  if (event.state && event.state->cancelled) return;
  // Saved because runs nest: a job that calls sync on a serial queue drains that queue from inside
  // its own run.
  const void* previous = runningQueue_;
  runningQueue_ = event.queue;
  event.job();
  runningQueue_ = previous;
  if (event.state && !event.repeats) event.state->finished = true;
}

void VirtualTime::drainQueue(const void* queue) {
  while (auto due = takeNext(nowNs_, true, queue)) run(std::move(*due));
}

bool VirtualTime::runUntil(double timeoutSeconds, const std::function<bool()>& predicate) {
  uint64_t deadline = nowNs_ + toNs(timeoutSeconds);
  for (;;) {
    // Checked before each job, so the clock stops at the moment the condition holds. With a
    // timeout of 0.5 s and jobs due at 0.2 and 0.7, the first runs, the second stays queued and
    // the clock ends at 0.5.
    if (predicate()) return true;
    auto due = takeNext(deadline);
    if (!due) break;
    run(std::move(*due));
  }
  if (nowNs_ < deadline) nowNs_ = deadline;
  return predicate();
}

void VirtualTime::advance(double seconds) {
  uint64_t target = nowNs_ + toNs(seconds);
  while (auto due = takeNext(target)) run(std::move(*due));
  if (nowNs_ < target) nowNs_ = target;
}

// Runs what is due now, including jobs those jobs post for now; delayed work stays queued.
void VirtualTime::runUntilIdle() { advance(0); }

bool VirtualTime::step() {
  auto due = takeNext(UINT64_MAX);
  if (!due) return false;
  run(std::move(*due));
  return true;
}

size_t VirtualTime::pendingCount() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  // Cancelled events stay in the map until their due time, so they are skipped here.
  for (auto& [key, e] : events_)
    if (!(e.state && e.state->cancelled)) ++n;
  return n;
}

std::shared_ptr<SerialQueue> VirtualTime::makeSerialQueue(const std::string& label) {
  return std::make_shared<SimSerialQueue>(weak_from_this(), label);
}

CancelToken VirtualTime::detach(std::function<void(const CancelToken&)> task) {
  CancelToken token;
  // Only the address matters: being non-null, it makes isMainThread false while a task runs.
  static const int kTaskTag = 0;  // tasks run off the main thread
  post(nowNs_, [task = std::move(task), token] { task(token); }, nullptr, &kTaskTag);
  return token;
}

}  // namespace vk::sim
