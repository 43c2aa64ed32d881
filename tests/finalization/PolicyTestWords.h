#pragma once

#include <string>

namespace vk::testwords {

// "w1 w2 ... wn": n different words.
inline std::string words(int n, const std::string& stem = "w") {
  std::string text;
  for (int i = 1; i <= n; ++i) text += (i > 1 ? " " : "") + stem + std::to_string(i);
  return text;
}

// One word n times.
inline std::string repeated(const std::string& word, int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += (i > 0 ? " " : "") + word;
  return text;
}

}  // namespace vk::testwords
