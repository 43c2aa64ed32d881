#pragma once

#include <string>
#include <string_view>

namespace vk {

// A piece of literal text made safe to splice into an ICU pattern.
std::string escapedLiteral(std::string_view literal);

}  // namespace vk
