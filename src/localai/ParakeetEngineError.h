/*
 * An exception whose what() text joins a prefix chosen by the kind to the detail, with both parts
 * also readable separately.
 */
#pragma once

#include <stdexcept>
#include <string>

namespace vk {

// Why the Local AI engine could not load or transcribe.
class ParakeetEngineError : public std::runtime_error {
 public:
  enum class Kind { modelNotFound, missingOutput };
  ParakeetEngineError(Kind kind, const std::string& detail)
      : std::runtime_error(prefix(kind) + detail), kind_(kind), detail_(detail) {}
  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

  // Static, since the constructor calls it for the base class before kind_ is set.
  static std::string prefix(Kind kind) {
    return kind == Kind::modelNotFound ? "Parakeet TDT backend unavailable: " : "Parakeet TDT failed to produce output: ";
  }

 private:
  Kind kind_;
  std::string detail_;
};

}  // namespace vk
