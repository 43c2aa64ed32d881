#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk {

// Item number to trimmed item text.
using NumberedLines = std::map<int, std::string>;

struct NumberedLineFusionResult {
  std::string text;
  std::string mode;  // always "numbered_line_fusion"
  bool usedClassicOnly = false;
};

struct FusedLines {
  std::vector<std::string> lines;
  bool usedClassicOnly = false;
};

namespace DualEngineMerger {

inline constexpr const char* numberedLineFusionMode = "numbered_line_fusion";

// Rebuilds a numbered list item by item from whichever engine got each item
// better; none unless both texts hold at least three numbered lines.
std::optional<NumberedLineFusionResult> fuseNumberedLines(std::string_view primary, std::string_view classic);
NumberedLines numberedLines(std::string_view text);
FusedLines fuseLines(const NumberedLines& primary, const NumberedLines& classic);

}  // namespace DualEngineMerger
}  // namespace vk
