#pragma once

#include <optional>
#include <string>

namespace vk {

// Finds the Python interpreter that can run the Local AI engine. Built with
// the Local AI subsystem.
class ParakeetPython {
 public:
  virtual ~ParakeetPython() = default;
  // The first candidate interpreter that can import the recognition package
  // (remembered in the settings), or none. Blocking: it runs the candidates.
  virtual std::optional<std::string> findBackendExecutable() = 0;
};

}  // namespace vk
