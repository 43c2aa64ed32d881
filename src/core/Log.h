#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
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
// `keptBytes`, so a flood of lines never fills the disk. On a disk with no
// room for a copy of those beside it, it starts afresh instead.
struct LogFileLimits {
  size_t maxBytes = 8 << 20;
  size_t keptBytes = 4 << 20;
  // After the file could not be opened, trimmed or written (a full disk, a
  // link into a folder that is not there), the lines that follow are dropped
  // and the file is tried again no sooner than this.
  double retrySeconds = 10;
};

// Where the logger tells the user, in one plain line, that its file cannot be
// written and that it is written again; standard error when none is given.
using LogNotice = std::function<void(const std::string& line)>;

// The program-wide logger behind `log` and `verboseLog`.
class Logger {
 public:
  Logger(LogSwitches switches, std::shared_ptr<SystemLog> systemLog, std::shared_ptr<QueueFactory> queues,
         std::shared_ptr<const Clock> clock, std::filesystem::path applicationSupport, LogFileLimits limits = {},
         LogNotice notice = nullptr);
  ~Logger();

  void log(const std::string& message);
  void verboseLog(const std::string& message);
  const LogSwitches& switches() const { return switches_; }

 private:
  // Run only on the log queue.
  void writeLogLine(const std::string& message);
  // The file open and with room for a line of that size; false, and the
  // reason in `why`, when it cannot be had now.
  bool fileReady(size_t lineBytes, std::string& why);
  bool openLogFile(std::string& why);
  bool keepTail(std::string& why);
  bool append(const std::string& line, std::string& why);
  void closeLogFile();
  // The file failed: closed, and told once until it works again.
  void failed(const std::string& why);

  const LogSwitches switches_;
  const LogFileLimits limits_;
  std::shared_ptr<SystemLog> systemLog_;
  std::shared_ptr<QueueFactory> queues_;
  std::shared_ptr<const Clock> clock_;
  std::filesystem::path folder_;
  LogNotice notice_;

  std::once_flag queueOnce_;
  std::shared_ptr<SerialQueue> queue_;
  // Log queue only.
  int fd_ = -1;
  size_t fileBytes_ = 0;
  uint64_t retryAtNanoseconds_ = 0;  // no opening before this uptime
  bool failing_ = false;             // the user was told; nothing written since
  WallTime failedAt_{};
  size_t linesLost_ = 0;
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
