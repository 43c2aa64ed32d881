#pragma once

#include <sys/types.h>

#include <optional>

namespace vk::linux_backend {

// A process's state letter and its parent, as /proc tells them.
struct ProcessStatus {
  char state = 0;
  pid_t parent = 0;
};

// None once the process is gone (reaped).
std::optional<ProcessStatus> processStatus(pid_t pid);

}  // namespace vk::linux_backend
