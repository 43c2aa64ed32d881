#include "core/LogRateLimit.h"

#include "core/Log.h"

namespace vk {

LogRateLimit::LogRateLimit(std::shared_ptr<MainQueue> mainQueue, std::string source, size_t linesPerSecond)
    : mainQueue_(std::move(mainQueue)), source_(std::move(source)), linesPerSecond_(linesPerSecond) {}

void LogRateLimit::log(const std::string& message) {
  if (!windowEnd_) {
    written_ = dropped_ = 0;
    // The item goes with this object and both live on the main thread, so
    // the job never outlives it.
    windowEnd_ = mainQueue_->asyncAfter(1.0, [this] { closeWindow(); });
  }
  if (written_ < linesPerSecond_) {
    ++written_;
    vk::log(message);
  } else {
    ++dropped_;
  }
}

void LogRateLimit::closeWindow() {
  if (dropped_ > 0)
    vk::log(source_ + ": dropped " + std::to_string(dropped_) + " lines, more than " +
            std::to_string(linesPerSecond_) + " a second");
  written_ = dropped_ = 0;
}

}  // namespace vk
