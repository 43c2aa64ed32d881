#pragma once

#include <string>
#include <string_view>

namespace vk {

// Collapses a word echoed right after itself ("the the cat" → "the cat"),
// the usual stutter of a recogniser that heard the same audio twice.
namespace EchoStripper {

// Punctuation ignored when comparing an echo with its word.
inline constexpr std::u32string_view echoTrailingPunctuation = U".,:;!?";

std::string strip(std::string_view text);

}  // namespace EchoStripper
}  // namespace vk
