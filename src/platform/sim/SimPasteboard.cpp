#include "platform/sim/SimPasteboard.h"

#include "platform/Unicode.h"

namespace vk::sim {

void SimPasteboard::setString(const std::string& text) {
  text_ = unicode::sanitizeUtf8(text);
  ++changeCount_;
}

void SimPasteboard::setNonText() {
  text_.reset();
  ++changeCount_;
}

}  // namespace vk::sim
