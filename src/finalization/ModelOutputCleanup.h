#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Regex.h"

namespace vk::proofreading {

// "(?m)^\s*(\d+)\.\s+": a line the text processor already numbered.
const Regex& numberedLineRegex();

// Removes what the model adds against its instructions: echoes of the
// placeholder pattern, Markdown emphasis and code marks, runs of blank lines.
std::string cleanModelOutput(std::string_view text);
// "one"/"1" ... "ten"/"10" in any case give 1...10; anything else none.
std::optional<int> spokenListNumberValue(std::string_view word);
// Running text holding spoken list markers that start mid-list ("number four"
// with no earlier items), which proofreading would mangle.
bool isFragmentedNumberedList(std::string_view text);

}  // namespace vk::proofreading
