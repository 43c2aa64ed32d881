#include "core/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "platform/FileIO.h"
#include "platform/Unicode.h"

namespace vk {

namespace {

const char* const kSubsystem = "com.vantrelkesto.VantrelKesto";
const char* const kCategory = "general";

// System and verbose logging need an explicit yes; file logging needs an explicit no.
bool switchOn(const Environment& env, const Defaults& defaults, const char* variable, const char* setting,
              bool offUnlessNegated) {
  if (auto value = env.get(variable)) {
    auto v = unicode::lowercased(*value);
    if (offUnlessNegated) return !(v == "0" || v == "false" || v == "no");
    return v == "1" || v == "true" || v == "yes";
  }
  return defaults.boolValue(setting);
}

// The installed logger behind a plain lock: any thread may log while the main
// thread installs or removes it, and thread checkers see the hand-over.
struct Installed {
  std::mutex mutex;
  std::shared_ptr<Logger> logger;

  void store(std::shared_ptr<Logger> next) {
    std::lock_guard lock(mutex);
    logger.swap(next);
  }
  std::shared_ptr<Logger> load() {
    std::lock_guard lock(mutex);
    return logger;
  }
};

Installed& installed() {
  static Installed installed;
  return installed;
}

}  // namespace

LogSwitches LogSwitches::resolve(const Environment& env, const Defaults& defaults) {
  LogSwitches s;
  s.system = switchOn(env, defaults, "VANTREL_KESTO_SYSTEM_LOGGING", "log.system.enabled", false);
  s.verbose = switchOn(env, defaults, "VANTREL_KESTO_VERBOSE_LOGGING", "log.verbose", false);
  s.file = switchOn(env, defaults, "VANTREL_KESTO_FILE_LOGGING", "log.file.enabled", true);
  return s;
}

Logger::Logger(LogSwitches switches, std::shared_ptr<SystemLog> systemLog, std::shared_ptr<QueueFactory> queues,
               std::shared_ptr<const Clock> clock, std::filesystem::path applicationSupport, LogFileLimits limits)
    : switches_(switches),
      limits_(limits),
      systemLog_(std::move(systemLog)),
      queues_(std::move(queues)),
      clock_(std::move(clock)),
      folder_(std::move(applicationSupport)) {}

Logger::~Logger() {
  if (queue_) queue_->sync([] {});  // lines already queued still reach the file
  if (fd_ >= 0) ::close(fd_);
}

void Logger::log(const std::string& raw) {
  if (!switches_.system && !switches_.file) return;
  // Lines quote texts from elsewhere (transcripts, other programs' messages):
  // a NUL, an escape sequence, a line break or a direction mark is shown, never
  // written raw, so no sender can make a line of its own.
  const std::string message = unicode::escapingForOneLine(raw);
  if (switches_.system && systemLog_ && systemLog_->isDebugEnabled())
    systemLog_->debug(kSubsystem, kCategory, message);
  if (switches_.file) {
    std::call_once(queueOnce_, [this] { queue_ = queues_->makeSerialQueue("com.vantrelkesto.VantrelKesto.log"); });
    queue_->async([this, message] { writeLogLine(message); });
  }
}

void Logger::verboseLog(const std::string& message) {
  if (switches_.verbose) log(message);
}

void Logger::writeLogLine(const std::string& message) {
  std::string line = iso8601(clock_->now()) + " " + message + "\n";
  if (!fileOpened_) {
    fileOpened_ = true;
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    openLogFile();
  }
  if (fd_ < 0) return;
  if (fileBytes_ + line.size() > limits_.maxBytes) keepTail();
  if (fd_ < 0) return;
  size_t written = 0;
  while (written < line.size()) {
    ssize_t n = ::write(fd_, line.data() + written, line.size() - written);
    if (n <= 0) return;  // a failed write is dropped, never reported
    written += static_cast<size_t>(n);
    fileBytes_ += static_cast<size_t>(n);
  }
}

void Logger::openLogFile() {
  fd_ = ::open((folder_ / "debug.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  struct stat status {};
  fileBytes_ = fd_ >= 0 && ::fstat(fd_, &status) == 0 ? static_cast<size_t>(status.st_size) : 0;
}

// The file keeps its newest lines: the last `keptBytes` from a line's start
// replace it atomically, so a reader never sees it half-cut.
void Logger::keepTail() {
  const auto path = folder_ / "debug.log";
  std::string tail;
  if (const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); in >= 0) {
    const off_t size = ::lseek(in, 0, SEEK_END);
    const off_t from = size > static_cast<off_t>(limits_.keptBytes) ? size - static_cast<off_t>(limits_.keptBytes) : 0;
    tail.resize(static_cast<size_t>(size - from));
    const ssize_t n = ::pread(in, tail.data(), tail.size(), from);
    ::close(in);
    tail.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (from > 0) {
      const size_t lineStart = tail.find('\n');
      tail.erase(0, lineStart == std::string::npos ? tail.size() : lineStart + 1);
    }
  }
  ::close(fd_);
  fd_ = -1;
  // Not replaced (a full disk): the lines stop rather than grow the file.
  if (writeFileAtomically(path, tail)) openLogFile();
}

void installLogger(std::shared_ptr<Logger> logger) { installed().store(std::move(logger)); }

void log(const std::string& message) {
  if (auto logger = installed().load()) logger->log(message);
}

void verboseLog(const std::string& message) {
  if (auto logger = installed().load()) logger->verboseLog(message);
}

void tellUser(const std::string& logLine, const std::string& plainLine) {
  log(logLine);
  const std::string line = "Vantrel Kesto: " + plainLine + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace vk
