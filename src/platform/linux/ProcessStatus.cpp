/*
 * Reads a process's state letter and parent pid from its stat line under /proc, giving none when
 * that cannot be read or parsed.
 */
#include "platform/linux/ProcessStatus.h"

#include <fstream>
#include <sstream>
#include <string>

namespace vk::linux_backend {

std::optional<ProcessStatus> processStatus(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // After "pid (name) ": the name may hold spaces and parentheses.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // From "7 (a) b) S 1" this leaves " S 1": state S, parent 1.
  std::istringstream fields(line.substr(close + 1));
  ProcessStatus status;
  if (!(fields >> status.state >> status.parent)) return std::nullopt;
  return status;
}

}  // namespace vk::linux_backend
