#include "finalization/PolicyTextHelpers.h"

#include <unordered_set>

#include "platform/Unicode.h"

namespace vk::policytext {

bool endsWithAnyOf(std::string_view text, std::string_view asciiMarks) {
  if (text.empty() || asciiMarks.find(text.back()) == std::string_view::npos) return false;
  // A mark that ends a longer character (rare prepended forms) is not the mark itself.
  const auto last = unicode::lastGrapheme(text);
  return last && last->size() == 1;
}

DistinctOverlap distinctOverlap(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::unordered_set<std::string_view> setA(a.begin(), a.end());
  const std::unordered_set<std::string_view> setB(b.begin(), b.end());
  DistinctOverlap overlap{0, setA.size(), setB.size()};
  for (std::string_view w : setA) overlap.shared += setB.count(w);
  return overlap;
}

}  // namespace vk::policytext
