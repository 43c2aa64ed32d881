#include "core/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/FileIO.h"
#include "platform/NumberFormat.h"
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

void sayOnStandardError(const std::string& plainLine) {
  const std::string line = "Vantrel Kesto: " + plainLine + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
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
               std::shared_ptr<const Clock> clock, std::filesystem::path applicationSupport, LogFileLimits limits,
               LogNotice notice)
    : switches_(switches),
      limits_(limits),
      systemLog_(std::move(systemLog)),
      queues_(std::move(queues)),
      clock_(std::move(clock)),
      folder_(std::move(applicationSupport)),
      notice_(notice ? std::move(notice) : LogNotice(sayOnStandardError)) {}

Logger::~Logger() {
  if (queue_) queue_->sync([] {});  // lines already queued still reach the file
  closeLogFile();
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
  // While the file fails, a line tries it again only once its time has come.
  if (fd_ < 0 && clock_->uptimeNanoseconds() < retryAtNanoseconds_) {
    ++linesLost_;
    return;
  }
  const std::string stamp = iso8601(clock_->now());
  std::string text = stamp + " " + message + "\n";
  // Whoever reads the file sees where lines are missing.
  if (failing_)
    text = stamp + " Log: the file could not be written from " + iso8601(failedAt_) + " on; " +
           std::to_string(linesLost_) + " lines were lost\n" + text;
  std::string why;
  if (!fileReady(text.size(), why) || !append(text, why)) {
    ++linesLost_;
    failed(why);
    return;
  }
  if (std::exchange(failing_, false)) {
    notice_("the log file " + (folder_ / "debug.log").string() + " is written again; " + std::to_string(linesLost_) +
            " lines were lost");
    linesLost_ = 0;
  }
}

bool Logger::fileReady(size_t lineBytes, std::string& why) {
  if (fd_ < 0 && !openLogFile(why)) return false;
  return fileBytes_ + lineBytes <= limits_.maxBytes || keepTail(why);
}

bool Logger::openLogFile(std::string& why) {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  fd_ = ::open((folder_ / "debug.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    why = std::strerror(errno);
    return false;
  }
  struct stat status {};
  fileBytes_ = ::fstat(fd_, &status) == 0 ? static_cast<size_t>(status.st_size) : 0;
  return true;
}

void Logger::closeLogFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The file keeps its newest lines: the last `keptBytes` from a line's start
// replace it atomically, so a reader never sees it half-cut.
bool Logger::keepTail(std::string& why) {
  const auto path = folder_ / "debug.log";
  std::string tail;
  off_t size = 0;
  if (const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); in >= 0) {
    size = std::max<off_t>(::lseek(in, 0, SEEK_END), 0);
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
  closeLogFile();
  if (writeFileAtomically(path, tail, &why)) return openLogFile(why);
  // No room beside it for a copy of its tail (a small disk): waiting would
  // never make that room, so it starts afresh. Emptied at once and then told
  // in one whole line, it is never left half-written.
  const std::string note = iso8601(clock_->now()) + " Log: the file's newest lines could not be kept (" + why +
                           "); it starts afresh, " + std::to_string(size) + " bytes of older lines were dropped\n";
  why.clear();
  if (!openLogFile(why)) return false;
  if (::ftruncate(fd_, 0) != 0) {
    why = std::strerror(errno);
    return false;
  }
  fileBytes_ = 0;
  return append(note, why);
}

bool Logger::append(const std::string& text, std::string& why) {
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      why = n < 0 ? std::strerror(errno) : "nothing was written";
      // A line is in the file whole or not at all.
      if (written > 0 && ::ftruncate(fd_, static_cast<off_t>(fileBytes_)) != 0)
        why += ", and a part of a line stays in it";
      return false;
    }
    written += static_cast<size_t>(n);
  }
  fileBytes_ += written;
  return true;
}

void Logger::failed(const std::string& why) {
  closeLogFile();
  retryAtNanoseconds_ = clock_->uptimeNanoseconds() + static_cast<uint64_t>(limits_.retrySeconds * 1e9);
  if (std::exchange(failing_, true)) return;
  failedAt_ = clock_->now();
  notice_("the log file " + (folder_ / "debug.log").string() + " cannot be written (" + why +
          "): its lines are lost until it can, tried again every " + formatShortest(limits_.retrySeconds) + " s");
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
  sayOnStandardError(plainLine);
}

}  // namespace vk
