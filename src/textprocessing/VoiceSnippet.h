#pragma once

#include <string>

namespace vk {

// A spoken trigger phrase and the text that replaces it.
struct VoiceSnippet {
  std::string id;  // canonical UUID text
  std::string trigger;
  std::string body;

  bool operator==(const VoiceSnippet&) const = default;
};

}  // namespace vk
