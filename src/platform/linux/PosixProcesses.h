#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/Processes.h"

namespace vk::linux_backend {

// What the programs we start inherit: our own environment, except the
// variables we changed for ourselves alone, which they get as the user gave
// them. Those name a service of ours that ends with us, and a child may well
// outlive us (a browser opened from the menu).
class ChildEnvironment {
 public:
  // Children get `userValue` for `name` (none: not set at all).
  void restore(const std::string& name, std::optional<std::string> userValue);
  // Our environment now with the restored values, and `extra` on top, as
  // "name=value" entries.
  std::vector<std::string> entries(const std::vector<std::pair<std::string, std::string>>& extra = {}) const;

 private:
  std::map<std::string, std::optional<std::string>> restored_;
};

// Children started with posix_spawn, never through a shell. The pipes are
// close-on-exec, so no other child inherits them.
class PosixProcesses : public Processes {
 public:
  // The children started here and not reaped yet.
  class ChildTable {
   public:
    // How long killed children are given to be gone.
    static constexpr double killedSeconds = 1.0;

    void add(pid_t pid);
    // The child's exit status once it has ended (it is reaped then), else none.
    std::optional<int> reapIfEnded(pid_t pid);
    void signal(pid_t pid, int signal);
    // Asks the child to stop (unless it was asked already), kills it when it
    // has not stopped within the grace, and reaps it.
    int end(pid_t pid, bool alreadyAsked, double graceSeconds);
    // Asks every child to stop and kills those still running after the
    // grace. Reaping stays with the children's owners.
    void endAll(double graceSeconds);

   private:
    // Sends the signal (0: none) to every child that has not ended; those are returned.
    std::vector<pid_t> signalRunning(int signal);

    std::mutex childrenLock_;
    std::set<pid_t> live_;
  };

  // Writing to a child that has gone must fail the write, not end us.
  explicit PosixProcesses(ChildEnvironment environment = {});
  Spawned spawn(const ProcessCommand& command, LineHandler errorLine) override;
  Ran run(const ProcessCommand& command, double timeoutSeconds) override;

  // Ends every child still running, whoever holds it, within the grace plus
  // a moment for the killed ones: for the end of the program, which does not
  // wait for the children's owners to be torn down.
  void endChildren(double graceSeconds);

 private:
  ChildEnvironment environment_;
  std::shared_ptr<ChildTable> children_ = std::make_shared<ChildTable>();
};

}  // namespace vk::linux_backend
