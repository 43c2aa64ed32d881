#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Clock.h"
#include "platform/Defaults.h"
#include "platform/Environment.h"
#include "platform/MainQueue.h"
#include "platform/SystemLog.h"

namespace vk {

// Which sinks are on. Decided once per process: a later change of the setting
// or the environment waits for the next launch.
struct LogSwitches {
  bool system = false;
  bool verbose = false;
  bool file = false;

  static LogSwitches resolve(const Environment& environment, const Defaults& defaults);
};

// How large "debug.log" may grow: past `maxBytes` it keeps only its newest
// `keptBytes`, so a flood of lines never fills the disk.
struct LogFileLimits {
  size_t maxBytes = 8 << 20;
  size_t keptBytes = 4 << 20;
};

// The program-wide logger behind `log` and `verboseLog`.
class Logger {
 public:
  Logger(LogSwitches switches, std::shared_ptr<SystemLog> systemLog, std::shared_ptr<QueueFactory> queues,
         std::shared_ptr<const Clock> clock, std::filesystem::path applicationSupport, LogFileLimits limits = {});
  ~Logger();

  void log(const std::string& message);
  void verboseLog(const std::string& message);
  const LogSwitches& switches() const { return switches_; }

 private:
  // Runs only on the log queue.
  void writeLogLine(const std::string& message);
  void openLogFile();
  void keepTail();

  const LogSwitches switches_;
  const LogFileLimits limits_;
  std::shared_ptr<SystemLog> systemLog_;
  std::shared_ptr<QueueFactory> queues_;
  std::shared_ptr<const Clock> clock_;
  std::filesystem::path folder_;

  std::once_flag queueOnce_;
  std::shared_ptr<SerialQueue> queue_;
  bool fileOpened_ = false;  // log queue only
  int fd_ = -1;              // log queue only
  size_t fileBytes_ = 0;     // log queue only
};

// Installs the process's logger (the program entry does this once). Before
// that, and after `installLogger(nullptr)`, lines go nowhere.
void installLogger(std::shared_ptr<Logger> logger);

void log(const std::string& message);
void verboseLog(const std::string& message);

// A condition that stops or limits dictation: `logLine` goes to the log, and
// `plainLine` to standard error as one line whatever the log switches say, so
// that whoever started the program from a terminal sees it.
void tellUser(const std::string& logLine, const std::string& plainLine);

}  // namespace vk
