/*
 * Passes the first lines of each window on to the log and only counts the rest. The first line
 * after a closed window opens a new one and posts one delayed job on the main queue; that job
 * resets the counts, closes the window and reports how many lines were dropped.
 */
#include "core/LogRateLimit.h"

#include <mutex>

#include "core/Log.h"

namespace vk {

struct LogRateLimit::Window {
  Window(std::string source, size_t linesPerSecond) : source(std::move(source)), linesPerSecond(linesPerSecond) {}

  const std::string source;
  const size_t linesPerSecond;
  std::mutex mutex;
  bool open = false;  // guarded by mutex
  size_t written = 0;  // guarded by mutex
  size_t dropped = 0;  // guarded by mutex

  void close() {
    size_t count = 0;
    {
      std::lock_guard lock(mutex);
      count = dropped;
      open = false;
      written = dropped = 0;
    }
    // Written outside the lock and past the limit, so the report never uses up a slot of the next
    // window.
    if (count > 0)
      vk::log(source + ": dropped " + std::to_string(count) + " lines, more than " + std::to_string(linesPerSecond) +
              " a second");
  }
};

LogRateLimit::LogRateLimit(std::shared_ptr<MainQueue> mainQueue, std::string source, size_t linesPerSecond)
    : mainQueue_(std::move(mainQueue)), window_(std::make_shared<Window>(std::move(source), linesPerSecond)) {}

void LogRateLimit::log(const std::string& message) {
  bool opened = false, kept = false;
  {
    std::lock_guard lock(window_->mutex);
    if (!window_->open) window_->open = opened = true;
    kept = window_->written < window_->linesPerSecond;
    ++(kept ? window_->written : window_->dropped);
  }
  if (opened) {
    mainQueue_->postAfter(1.0, [weak = std::weak_ptr<Window>(window_)] {
      if (auto window = weak.lock()) window->close();
    });
  }
  if (kept) vk::log(message);
}

}  // namespace vk
