#pragma once

#include "platform/Pasteboard.h"

namespace vk::sim {

// An in-memory pasteboard. Tests play the user copying text with `setString`
// and copying something else (an image, a file) with `setNonText`.
class SimPasteboard : public Pasteboard {
 public:
  int64_t changeCount() const override { return changeCount_; }
  std::optional<std::string> string() const override { return text_; }
  void setString(const std::string& text) override;
  void setNonText();

 private:
  int64_t changeCount_ = 0;
  std::optional<std::string> text_;
};

}  // namespace vk::sim
