/*
 * Formats numbers through std::to_chars, which ignores the locale and writes no terminator, so
 * each string is cut at the returned end; a failed conversion gives empty text.
 */
#include "platform/NumberFormat.h"

#include <charconv>

namespace vk {

std::string formatFixed(double value, int digits) {
  char buffer[400];  // room for the widest double in fixed notation
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, digits);
  return error == std::errc() ? std::string(buffer, end) : std::string();
}

std::string formatShortest(double value) {
  char buffer[32];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return error == std::errc() ? std::string(buffer, end) : std::string();
}

// Keeps float precision: 0.1f gives "0.1", where widening to double would give
// "0.10000000149011612".
std::string formatShortest(float value) {
  char buffer[32];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return error == std::errc() ? std::string(buffer, end) : std::string();
}

}  // namespace vk
