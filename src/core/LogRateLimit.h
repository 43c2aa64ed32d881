#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/MainQueue.h"

namespace vk {

// The lines another program can make us write: at most `linesPerSecond` in
// each second, counted from the first line of that second; the rest are
// dropped and counted in one line when the second is over, so a flood of
// messages can neither fill the disk nor hide what came before it. Main
// thread only.
class LogRateLimit {
 public:
  static constexpr size_t defaultLinesPerSecond = 20;

  // `source` names the lines in the count of those dropped.
  LogRateLimit(std::shared_ptr<MainQueue> mainQueue, std::string source,
               size_t linesPerSecond = defaultLinesPerSecond);

  void log(const std::string& message);

 private:
  void closeWindow();

  std::shared_ptr<MainQueue> mainQueue_;
  const std::string source_;
  const size_t linesPerSecond_;
  // The second under way, from its first line: armed while it lasts.
  WorkItem windowEnd_;
  size_t written_ = 0;
  size_t dropped_ = 0;
};

}  // namespace vk
