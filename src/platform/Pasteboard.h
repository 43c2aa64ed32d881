#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vk {

// The general pasteboard (the desktop's clipboard). Main thread only.
class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // Goes up with every change of the contents, by us or by any other program.
  virtual int64_t changeCount() const = 0;
  // The plain-text contents as valid UTF-8; none when the contents hold no text.
  virtual std::optional<std::string> string() const = 0;
  // Replaces the contents with one plain-text item.
  virtual void setString(const std::string& text) = 0;
};

}  // namespace vk
