#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vk {

// Extra vocabulary and an optional writing mode for a group of applications.
struct AppProfile {
  std::string id;  // canonical upper-case UUID
  std::string name;
  std::vector<std::string> bundleIDs;
  std::vector<std::string> additionalTerms;
  std::optional<std::string> contextMode;  // a ContextMode raw value as entered; none: the global mode

  bool operator==(const AppProfile&) const = default;
};

}  // namespace vk
