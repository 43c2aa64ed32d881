#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/Clock.h"

namespace vk {

// One custom vocabulary term with its usage statistics.
struct VocabularyTerm {
  enum class Source { manual, learned };

  std::string text;
  int64_t usageCount = 0;
  std::optional<WallTime> lastUsed;
  Source source = Source::manual;
  std::map<std::string, int64_t> appUsage;  // bundle identifier → uses there

  bool operator==(const VocabularyTerm&) const = default;
};

inline const char* rawValue(VocabularyTerm::Source s) { return s == VocabularyTerm::Source::manual ? "manual" : "learned"; }

}  // namespace vk
