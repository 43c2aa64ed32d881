#pragma once

#include <string>

namespace vk {

// The operating system's log.
class SystemLog {
 public:
  virtual ~SystemLog() = default;
  virtual bool isDebugEnabled() const = 0;
  // Writes at debug level; the message is private data.
  virtual void debug(const std::string& subsystem, const std::string& category, const std::string& message) = 0;
};

}  // namespace vk
