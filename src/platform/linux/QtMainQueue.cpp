#include "platform/linux/QtMainQueue.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <cmath>
#include <cstdlib>

namespace vk::linux_backend {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds milliseconds(double seconds) {
  if (!(seconds > 0)) return std::chrono::milliseconds(0);
  // A day is longer than any delay of ours and keeps the count in an int.
  double ms = std::ceil(std::min(seconds, 86400.0) * 1000.0);
  return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(milliseconds(seconds));
}

double secondsUntil(Clock::time_point due) {
  return std::chrono::duration<double>(due - Clock::now()).count();
}

// How long a nested wait sleeps at most before it looks at its predicate
// again: a predicate may be made true by another thread without an event.
constexpr auto waitStep = std::chrono::milliseconds(10);

}  // namespace

std::unique_ptr<QGuiApplication> makeGuiApplication(int& argc, char** argv, bool haveXDisplay) {
  // Our backends speak X11; Qt's clipboard must be the same display's.
  if (!haveXDisplay) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  } else if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", "xcb");
  }
  // Widgets: the status item's menu and the dialogs.
  std::unique_ptr<QGuiApplication> application = std::make_unique<QApplication>(argc, argv);
  QGuiApplication::setQuitOnLastWindowClosed(false);
  QGuiApplication::setApplicationName("Vantrel Kesto");
  QGuiApplication::setDesktopFileName("com.vantrelkesto.VantrelKesto");
  return application;
}

QtMainQueue::QtMainQueue() : context_(std::make_unique<QObject>()), mainThread_(std::this_thread::get_id()) {}

QtMainQueue::~QtMainQueue() = default;

void QtMainQueue::async(Job job) {
  {
    std::lock_guard lock(inbox_->mutex);
    inbox_->jobs.push_back(std::move(job));
  }
  // One delivery per job, each taking the oldest: jobs keep their order.
  QMetaObject::invokeMethod(
      context_.get(),
      [inbox = inbox_] {
        Job next;
        {
          std::lock_guard lock(inbox->mutex);
          if (inbox->jobs.empty()) return;
          next = std::move(inbox->jobs.front());
          inbox->jobs.pop_front();
        }
        next();
      },
      Qt::QueuedConnection);
}

void QtMainQueue::startTimer(double seconds, Job job) {
  if (isMainThread()) {
    QTimer::singleShot(milliseconds(seconds), Qt::PreciseTimer, context_.get(), std::move(job));
    return;
  }
  // Qt timers belong to a thread: start it on ours, counting from now.
  auto due = after(seconds);
  async([this, due, job = std::move(job)]() mutable { startTimer(secondsUntil(due), std::move(job)); });
}

WorkItem QtMainQueue::asyncAfter(double seconds, Job job) {
  auto state = std::make_shared<WorkItemState>();
  startTimer(seconds, [state, job = std::move(job)] {
    if (state->cancelled) return;
    job();
    state->finished = true;
  });
  return WorkItem(state);
}

void QtMainQueue::postAfter(double seconds, Job job) { startTimer(seconds, std::move(job)); }

void QtMainQueue::startRepeating(double interval, Job job, std::shared_ptr<WorkItemState> state) {
  if (!isMainThread()) {
    async([this, interval, job = std::move(job), state]() mutable {
      startRepeating(interval, std::move(job), std::move(state));
    });
    return;
  }
  if (state->cancelled) return;
  auto* timer = new QTimer(context_.get());
  timer->setTimerType(Qt::PreciseTimer);
  timer->setInterval(milliseconds(interval));
  QObject::connect(timer, &QTimer::timeout, timer, [timer, state, job = std::move(job)] {
    if (!state->cancelled) job();
    // The timer goes once the item is cancelled, also from inside the job.
    if (state->cancelled) {
      timer->stop();
      timer->deleteLater();
    }
  });
  timer->start();
}

WorkItem QtMainQueue::repeating(double interval, Job job) {
  auto state = std::make_shared<WorkItemState>();
  startRepeating(interval, std::move(job), state);
  return WorkItem(state);
}

bool QtMainQueue::runUntil(double timeoutSeconds, const std::function<bool()>& predicate) {
  const auto deadline = after(timeoutSeconds);
  // Wakes the loop below at least every step, so the deadline and a predicate
  // changed by another thread are noticed without a busy wait.
  QTimer wake;
  wake.setSingleShot(true);
  wake.setTimerType(Qt::PreciseTimer);
  while (!predicate()) {
    auto now = Clock::now();
    if (now >= deadline) return predicate();
    auto step = std::min<Clock::duration>(deadline - now, waitStep);
    wake.start(std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(step)));
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return true;
}

void QtMainQueue::run() { QCoreApplication::exec(); }

void QtMainQueue::quit() {
  async([] { QCoreApplication::quit(); });
}

void QtMainQueue::discardPending() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(inbox_->mutex);
    dropped.swap(inbox_->jobs);
  }
  // The timers are the context's children and go with it.
  context_ = std::make_unique<QObject>();
}

}  // namespace vk::linux_backend
