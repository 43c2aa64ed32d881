#pragma once

#include "platform/Processes.h"

namespace vk::linux_backend {

// Children started with posix_spawn, never through a shell. The pipes are
// close-on-exec, so no other child inherits them.
class PosixProcesses : public Processes {
 public:
  // Writing to a child that has gone must fail the write, not end us.
  PosixProcesses();
  Spawned spawn(const ProcessCommand& command, LineHandler errorLine) override;
  Ran run(const ProcessCommand& command, double timeoutSeconds) override;
};

}  // namespace vk::linux_backend
