/*
 * Starts commands with posix_spawn, talks to them over pipes and reaps them. A spawned command
 * becomes a PosixChild that holds our pipe ends: its output is split into lines when the caller
 * asks for one, while an ErrorReader thread passes its error lines to the handler. A one-shot run
 * instead collects both outputs in a loop of its own until exit or deadline. Both list the pid in
 * a ChildTable, whose lock covers signalling and reaping alike. The table is shared, so a child
 * object may outlive the PosixProcesses that made it. A pid must be listed before it can be
 * signalled or reaped.
 */
#include "platform/linux/PosixProcesses.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "platform/linux/Fd.h"

extern char** environ;

namespace vk::linux_backend {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The clamp keeps the conversion to clock ticks from overflowing: 1e7 seconds is about 115 days,
// and 1e16 nanoseconds still fit in 64 bits. A negative timeout becomes a deadline that has
// already come.
SteadyClock::time_point deadlineAfter(double seconds) {
  seconds = std::clamp(seconds, 0.0, 1e7);
  return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

int millisecondsUntil(SteadyClock::time_point deadline, int cap) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, cap));
}

bool makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd = Fd(fds[0]);
  writeEnd = Fd(fds[1]);
  return true;
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The result points into `strings`, which must stay alive and unchanged while it is used. The
// closing null is how posix_spawn finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts the command with the given descriptors as its 0, 1 and 2.
// Returns the pid or -1 with `error`.
pid_t spawnWith(const ProcessCommand& command, const ChildEnvironment& environment, int in, int out, int err,
                std::string& error) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 lose the close-on-exec flag, so of our pipes the child keeps just its
  // 0, 1 and 2.
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child starts with default signal handling and nothing blocked, whatever we ignore.
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv{command.executable};
  argv.insert(argv.end(), command.arguments.begin(), command.arguments.end());
  std::vector<std::string> envp = environment.entries(command.environment);
  auto argvp = pointers(argv);
  auto envpp = pointers(envp);
  pid_t pid = -1;
  // The executable is taken as a path, with no search through PATH. The error comes back as the
  // result, not in errno.
  int rc = ::posix_spawn(&pid, command.executable.c_str(), &actions, &attributes, argvp.data(), envpp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    error = std::strerror(rc);
    return -1;
  }
  return pid;
}

// A child killed by a signal gets the shell's form of status: SIGTERM (15) gives 143, SIGKILL (9)
// gives 137.
int statusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return 1;
}

// Lines out of a byte stream; a line longer than the limit is dropped whole.
class LineSplitter {
 public:
  explicit LineSplitter(size_t limit) : limit_(limit) {}
  void append(const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      char c = data[i];
      if (c == '\n') {
        // An oversized line is reported at its newline, so it keeps its place among the others.
        if (skipping_)
          lines_.push_back({ChildProcess::ReadStatus::oversized, {}});
        else
          lines_.push_back({ChildProcess::ReadStatus::line, std::move(partial_)});
        // The string was perhaps moved from, which leaves its content unspecified; clearing makes
        // it a known empty one.
        partial_.clear();
        skipping_ = false;
      } else if (!skipping_) {
        // A line of exactly the limit still passes. With a limit of 4, "abcd" is delivered and
        // "abcde" turns to skipping at the "e".
        if (partial_.size() >= limit_) {
          partial_.clear();
          partial_.shrink_to_fit();
          skipping_ = true;
        } else {
          partial_.push_back(c);
        }
      }
    }
  }
  bool hasLine() const { return !lines_.empty(); }
  // Call only when hasLine() is true: there is no front to take from an empty list.
  ChildProcess::Read take() {
    auto r = std::move(lines_.front());
    lines_.erase(lines_.begin());
    return r;
  }

 private:
  size_t limit_;
  std::string partial_;
  bool skipping_ = false;
  std::vector<ChildProcess::Read> lines_;
};

}  // namespace

void ChildEnvironment::restore(const std::string& name, std::optional<std::string> userValue) {
  // "Not set" is stored as an entry without a value, so that entries() can tell it from a variable
  // nobody touched.
  restored_[name] = std::move(userValue);
}

std::vector<std::string> ChildEnvironment::entries(const std::vector<std::pair<std::string, std::string>>& extra) const {
  std::map<std::string, std::optional<std::string>> values;
  std::vector<std::string> order;
  // The last value set for a name wins, but the name keeps the place where it was first seen. With
  // A=1 and B=2 in our environment, A restored to none and an extra B=3, the result is just "B=3".
  auto set = [&](const std::string& name, std::optional<std::string> value) {
    if (!values.count(name)) order.push_back(name);
    values[name] = std::move(value);
  };
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    set(entry.substr(0, eq), entry.substr(eq + 1));
  }
  for (const auto& [name, value] : restored_) set(name, value);
  for (const auto& [name, value] : extra) set(name, value);
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& name : order) {
    if (values[name]) out.push_back(name + "=" + *values[name]);
  }
  return out;
}

// A child is signalled only while it is listed, and it leaves the list in the
// same step that reaps it: a signal never reaches a later process that was
// given the same number.
void PosixProcesses::ChildTable::add(pid_t pid) {
  std::lock_guard lock(childrenLock_);
  live_.insert(pid);
}

std::optional<int> PosixProcesses::ChildTable::reapIfEnded(pid_t pid) {
  std::lock_guard lock(childrenLock_);
  // An unlisted pid counts as ended, with status 1, so the waiting loops in end() finish even when
  // someone else reaped the child.
  if (!live_.count(pid)) return 1;
  int waitStatus = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &waitStatus, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  // Reached on a failed waitpid too: a pid that is no longer our child must not stay listed, and
  // its status is then given as 1.
  live_.erase(pid);
  return r == pid ? statusOf(waitStatus) : 1;
}

void PosixProcesses::ChildTable::signal(pid_t pid, int signal) {
  std::lock_guard lock(childrenLock_);
  if (live_.count(pid)) ::kill(pid, signal);
}

// The lock is taken afresh inside each call and not held here, as it is not recursive and other
// children must remain reachable during the sleeps. The first check precedes the deadline test, so
// a child that has already ended is reaped even with no grace.
int PosixProcesses::ChildTable::end(pid_t pid, bool alreadyAsked, double graceSeconds) {
  if (!alreadyAsked) signal(pid, SIGTERM);
  auto deadline = deadlineAfter(graceSeconds);
  while (true) {
    if (auto status = reapIfEnded(pid)) return *status;
    if (SteadyClock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  signal(pid, SIGKILL);
  while (true) {
    if (auto status = reapIfEnded(pid)) return *status;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::vector<pid_t> PosixProcesses::ChildTable::signalRunning(int signal) {
  std::lock_guard lock(childrenLock_);
  std::vector<pid_t> running;
  for (pid_t pid : live_) {
    // Ended ones stay for their owners to reap; one reaped behind our back
    // is never signalled.
    siginfo_t info{};
    // WNOWAIT leaves an ended child reapable. With WNOHANG, si_pid stays at the zero set above
    // while the child is still running.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid)
      continue;
    if (signal != 0) ::kill(pid, signal);
    running.push_back(pid);
  }
  return running;
}

void PosixProcesses::ChildTable::endAll(double graceSeconds) {
  if (signalRunning(SIGTERM).empty()) return;
  auto deadline = deadlineAfter(graceSeconds);
  // Children usually go within milliseconds of being asked.
  while (SteadyClock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (signalRunning(0).empty()) return;
  }
  signalRunning(SIGKILL);
  // A killed child is gone as soon as the kernel has torn it down.
  deadline = deadlineAfter(killedSeconds);
  // This wait is bounded, unlike the one in end(): a grace of 2 seconds makes about 3 in all.
  while (!signalRunning(0).empty() && SteadyClock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

namespace {

// Reads what is there now; the end of the stream closes our side.
template <typename Sink>
void drain(Fd& fd, Sink sink) {
  // The descriptor must be non-blocking, or the read after the last available byte would hang. 64
  // rounds of 16384 bytes make at most 1 MiB per call.
  char buffer[16384];
  // Bounded per call, so a chatty child cannot hold us here.
  for (int round = 0; round < 64 && fd.fd >= 0; ++round) {
    ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
    if (n > 0) {
      sink(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) fd.reset();
    return;
  }
}

// Reads a child's standard error for as long as it has one, on a thread of its
// own: a child whose owner never reads its output (the input method) must not
// stop once the pipe is full, and its lines still reach the handler.
class ErrorReader {
 public:
  // The thread starts last, when the members it uses are in place. The handler is called on that
  // thread, and the destructor waits for a call in progress.
  ErrorReader(Fd err, Processes::LineHandler handler) : err_(std::move(err)), handler_(std::move(handler)) {
    if (!makePipe(wakeRead_, wakeWrite_)) return;
    setNonBlocking(err_.fd);
    thread_ = std::thread([this] { run(); });
  }
  ErrorReader(const ErrorReader&) = delete;
  ErrorReader& operator=(const ErrorReader&) = delete;
  // A descendant may hold the pipe open after the child has gone: the
  // thread is woken rather than waited for.
  ~ErrorReader() {
    if (thread_.joinable()) {
      const char wake = 1;
      while (::write(wakeWrite_.fd, &wake, 1) < 0 && errno == EINTR) {
      }
      thread_.join();
    }
  }

 private:
  void run() {
    while (err_.fd >= 0) {
      pollfd fds[2] = {{err_.fd, POLLIN, 0}, {wakeRead_.fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      // Bounded per round, so a wake-up is seen between floods.
      if (fds[0].revents) drain(err_, [this](const char* d, size_t n) { deliver(d, n); });
      // Looked at after the drain, so error output already in the pipe when the wake-up came is
      // still delivered, up to one drain's worth.
      if (fds[1].revents) return;
    }
  }

  void deliver(const char* data, size_t size) {
    lines_.append(data, size);
    while (lines_.hasLine()) {
      auto r = lines_.take();
      if (handler_) handler_(r.status == ChildProcess::ReadStatus::line ? r.line : std::string("<line too long, dropped>"));
    }
  }

  Fd err_;
  Processes::LineHandler handler_;
  LineSplitter lines_{4096};
  Fd wakeRead_, wakeWrite_;
  std::thread thread_;
};

class PosixChild : public ChildProcess {
 public:
  PosixChild(std::shared_ptr<PosixProcesses::ChildTable> table, pid_t pid, Fd in, Fd out, Fd err,
             Processes::LineHandler errorLine)
      : table_(std::move(table)),
        pid_(pid),
        in_(std::move(in)),
        out_(std::move(out)),
        errors_(std::make_unique<ErrorReader>(std::move(err), std::move(errorLine))) {
    // The flag applies to our ends alone; the child's ends of the pipes stay blocking, as programs
    // expect.
    setNonBlocking(in_.fd);
    setNonBlocking(out_.fd);
  }
  ~PosixChild() override { terminate(2.0); }

  // A false result does not mean that nothing was sent: the child may already have received the
  // first part of the bytes.
  bool write(std::string_view bytes, double timeoutSeconds) override {
    if (in_.fd < 0) return false;
    auto deadline = deadlineAfter(timeoutSeconds);
    while (!bytes.empty()) {
      ssize_t n = ::write(in_.fd, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return false;  // EPIPE: the child has gone
      pollfd p{in_.fd, POLLOUT, 0};
      int ms = millisecondsUntil(deadline, 500);
      if (ms == 0 && SteadyClock::now() >= deadline) return false;
      ::poll(&p, 1, ms);
    }
    return true;
  }

  Read readLine(double timeoutSeconds) override {
    auto deadline = deadlineAfter(timeoutSeconds);
    while (true) {
      // Queued lines come first, so those read together with the end of the stream are handed out
      // before `ended`.
      if (out_lines_.hasLine()) return out_lines_.take();
      if (out_.fd < 0) return {ReadStatus::ended, {}};
      pollfd p{out_.fd, POLLIN, 0};
      // The cap wakes a long wait every half second to see whether the child has gone.
      int ms = millisecondsUntil(deadline, 500);
      int ready = ::poll(&p, 1, ms);
      if (ready < 0 && errno != EINTR) return {ReadStatus::ended, {}};
      if (p.revents) drain(out_, [this](const char* d, size_t n) { out_lines_.append(d, n); });
      if (out_lines_.hasLine()) continue;
      // A child that has gone but whose output is held open by someone else
      // has nothing more to say either.
      if (ready == 0 && !isRunning()) out_.reset();
      // Tested after reading, so a timeout of 0 still picks up a line that is already waiting.
      if (SteadyClock::now() >= deadline) return {ReadStatus::timedOut, {}};
    }
  }

  bool isRunning() override {
    if (reaped_) return false;
    reaped_ = table_->reapIfEnded(pid_).has_value();
    return !reaped_;
  }

  void terminate(double graceSeconds) override {
    // Closing its input first lets a child that reads to the end stop by itself. Our output and
    // error ends stay open until it has ended, so its last writes do not fail and its last error
    // lines can reach the handler.
    in_.reset();
    if (!reaped_) {
      table_->end(pid_, false, graceSeconds);
      reaped_ = true;
    }
    out_.reset();
    errors_.reset();
  }

 private:
  std::shared_ptr<PosixProcesses::ChildTable> table_;
  pid_t pid_;
  bool reaped_ = false;
  Fd in_, out_;
  std::unique_ptr<ErrorReader> errors_;
  LineSplitter out_lines_{Processes::maxLineBytes};
};

}  // namespace

// Ignoring SIGPIPE holds for the whole process and would pass through exec, hence the reset to
// default in spawnWith.
PosixProcesses::PosixProcesses(ChildEnvironment environment) : environment_(std::move(environment)) {
  ::signal(SIGPIPE, SIG_IGN);
}

void PosixProcesses::endChildren(double graceSeconds) { children_->endAll(graceSeconds); }

Processes::Spawned PosixProcesses::spawn(const ProcessCommand& command, LineHandler errorLine) {
  Fd inRead, inWrite, outRead, outWrite, errRead, errWrite;
  if (!makePipe(inRead, inWrite) || !makePipe(outRead, outWrite) || !makePipe(errRead, errWrite))
    return {nullptr, std::strerror(errno)};
  std::string error;
  pid_t pid = spawnWith(command, environment_, inRead.fd, outWrite.fd, errWrite.fd, error);
  if (pid < 0) return {nullptr, error};
  // Listed before the PosixChild exists, because its isRunning() and terminate() work through the
  // table.
  children_->add(pid);
  return {std::make_unique<PosixChild>(children_, pid, std::move(inWrite), std::move(outRead), std::move(errRead),
                                       std::move(errorLine)),
          {}};
}

Processes::Ran PosixProcesses::run(const ProcessCommand& command, double timeoutSeconds) {
  Ran ran;
  Fd outRead, outWrite;
  // A command that reads its input sees the end at once instead of waiting.
  Fd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  std::string error;
  pid_t pid = -1;
  if (devNull.fd >= 0 && makePipe(outRead, outWrite))
    pid = spawnWith(command, environment_, devNull.fd, outWrite.fd, outWrite.fd, error);
  else
    error = std::strerror(errno);
  if (pid < 0) {
    ran.output = "Failed to run " + command.executable + ": " + error;
    return ran;
  }
  children_->add(pid);
  // While we hold a write end ourselves, the pipe never reports its end.
  outWrite.reset();
  setNonBlocking(outRead.fd);
  auto deadline = deadlineAfter(timeoutSeconds);
  char buffer[16384];
  bool exited = false;
  int endStatus = 1;
  while (true) {
    pollfd p{outRead.fd, POLLIN, 0};
    int ready = outRead.fd >= 0 ? ::poll(&p, 1, millisecondsUntil(deadline, 200)) : 0;
    if (ready > 0) {
      ssize_t n = ::read(outRead.fd, buffer, sizeof buffer);
      if (n > 0) {
        // Output beyond the limit is read and thrown away, so the child does not block on a full
        // pipe. With 100 bytes of room, a read of 16384 adds 100.
        size_t room = maxRunOutputBytes - std::min(maxRunOutputBytes, ran.output.size());
        ran.output.append(buffer, std::min(room, static_cast<size_t>(n)));
      } else if (n == 0 || errno != EINTR) {
        outRead.reset();
      }
    } else if (outRead.fd < 0) {
      // With the pipe closed there is nothing to poll; the pause keeps the wait for the exit from
      // spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!exited) {
      if (auto status = children_->reapIfEnded(pid)) {
        exited = true;
        endStatus = *status;
      }
    }
    // Exit alone is not enough, as output may still sit in the pipe. A poll that finds nothing
    // also ends the loop, since a descendant could keep the pipe open.
    if (exited && (outRead.fd < 0 || ready == 0)) break;
    if (SteadyClock::now() >= deadline) {
      ran.timedOut = true;
      break;
    }
  }
  if (ran.timedOut) {
    // A child reaped already (a descendant holds its output open) is not
    // signalled: its number may be another process's by now.
    if (!exited) {
      children_->signal(pid, SIGKILL);
      // The kill has been sent, so `true` skips SIGTERM; this call waits and reaps.
      children_->end(pid, true, 5.0);
    }
    ran.status = 128 + SIGKILL;
  } else {
    ran.status = endStatus;
  }
  return ran;
}

}  // namespace vk::linux_backend
