#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/MainQueue.h"

namespace vk {

// The lines another program can make us write: at most `linesPerSecond` in
// each second, counted from the first line of that second; the rest are
// dropped and counted in one line when the second is over, so a flood of
// messages can neither fill the disk nor hide what came before it. Any
// thread: bus threads report refusals through it as well.
class LogRateLimit {
 public:
  static constexpr size_t defaultLinesPerSecond = 20;

  // `source` names the lines in the count of those dropped.
  LogRateLimit(std::shared_ptr<MainQueue> mainQueue, std::string source,
               size_t linesPerSecond = defaultLinesPerSecond);

  void log(const std::string& message);

 private:
  struct Window;

  std::shared_ptr<MainQueue> mainQueue_;
  // Shared with the job that ends the second under way, which finds it gone
  // when this object has gone first.
  std::shared_ptr<Window> window_;
};

}  // namespace vk
