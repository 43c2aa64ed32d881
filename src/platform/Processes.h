#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vk {

// One program to start: an absolute path (never looked up, never a shell),
// its arguments, and variables set on top of our own environment.
struct ProcessCommand {
  std::string executable;
  std::vector<std::string> arguments;
  std::vector<std::pair<std::string, std::string>> environment;
};

// A running child with its input, output and error on pipes. Dropping it ends
// the child (terminate, then kill after a short grace) and reaps it.
class ChildProcess {
 public:
  enum class ReadStatus {
    line,       // `line` holds one output line without its line feed
    timedOut,   // no complete line before the time limit
    ended,      // the output closed and no complete line is left
    oversized,  // a line longer than the limit arrived; it was dropped whole
  };
  struct Read {
    ReadStatus status = ReadStatus::timedOut;
    std::string line;
  };

  virtual ~ChildProcess() = default;
  // Writes all bytes to the child's input within the time limit; false when
  // the input is closed, the child has gone or the limit passed.
  virtual bool write(std::string_view bytes, double timeoutSeconds) = 0;
  // The next complete line of standard output, waiting at most `timeoutSeconds`.
  virtual Read readLine(double timeoutSeconds) = 0;
  virtual bool isRunning() = 0;
  // Ends the child now: closes its input, asks it to stop, kills it when it
  // has not stopped within `graceSeconds`, and reaps it.
  virtual void terminate(double graceSeconds) = 0;
};

// Starting child programs.
class Processes {
 public:
  // One line of a child's standard error, on a thread that reads it for as
  // long as the child has one, whether or not anyone reads its output.
  using LineHandler = std::function<void(std::string_view line)>;
  // Longest line a child may write before it is dropped.
  static constexpr size_t maxLineBytes = 1 << 20;

  struct Spawned {
    std::unique_ptr<ChildProcess> child;  // none when the start failed
    std::string error;                    // why it failed
  };
  struct Ran {
    int status = 1;        // exit status; 128 + signal for a child ended by a signal
    std::string output;    // standard output and error together, at most `maxRunOutputBytes`
    bool timedOut = false;  // killed at the time limit
  };
  static constexpr size_t maxRunOutputBytes = 64 * 1024;

  virtual ~Processes() = default;
  virtual Spawned spawn(const ProcessCommand& command, LineHandler errorLine) = 0;
  // Runs a command to its end with no input, killing it at the time limit.
  // A start failure gives status 1 and "Failed to run <executable>: <reason>".
  virtual Ran run(const ProcessCommand& command, double timeoutSeconds) = 0;
};

}  // namespace vk
