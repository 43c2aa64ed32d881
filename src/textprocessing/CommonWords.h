#pragma once

#include <set>
#include <string>

namespace vk {

// Everyday English words (lower case) that are never learned as vocabulary
// and never fuzzily matched against it.
const std::set<std::string>& commonWords();

}  // namespace vk
