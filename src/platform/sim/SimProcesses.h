#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Processes.h"

namespace vk::sim {

// Children that follow a script instead of running a program. A child answers
// each line written to it at once, so a read never waits: no line means the
// read timed out (or the output ended, once the script said so).
class SimProcesses : public Processes {
 public:
  struct Reply {
    std::vector<std::string> lines;  // printed on standard output
    std::vector<std::string> errorLines;
    bool exit = false;  // the child ends after printing them
  };
  struct Script {
    Reply onStart;
    std::function<Reply(const std::string& inputLine)> respond;
  };

  // The script of each spawned child; none makes the spawn fail.
  std::function<std::optional<Script>(const ProcessCommand&)> onSpawn;
  // The outcome of each run; none gives a failure to start.
  std::function<std::optional<Ran>(const ProcessCommand&)> onRun;
  std::vector<ProcessCommand> spawned;
  std::vector<ProcessCommand> ran;
  // Children started and not yet ended.
  int runningChildren() const { return *running_; }

  Spawned spawn(const ProcessCommand& command, LineHandler errorLine) override;
  Ran run(const ProcessCommand& command, double timeoutSeconds) override;

 private:
  std::shared_ptr<int> running_ = std::make_shared<int>(0);
};

}  // namespace vk::sim
