#pragma once

#include <string>

namespace vk {

// Numbers for log lines and prompts, independent of the process locale (a
// decimal comma would garble machine-readable lines).
std::string formatFixed(double value, int digits);
// The shortest text that reads back as the same value: 0.08 prints as 0.08.
std::string formatShortest(double value);
std::string formatShortest(float value);

// "true" or "false", as log lines write a flag.
inline const char* formatBool(bool value) { return value ? "true" : "false"; }

}  // namespace vk
