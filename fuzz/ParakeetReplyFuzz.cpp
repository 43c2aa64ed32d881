// Arbitrary bytes as one line from the Local AI child: as a reply, as the
// ready line and as a line of its standard error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "localai/ParakeetProtocol.h"
#include "platform/Unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace pp = vk::parakeet_protocol;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const pp::Reply reply = pp::parseReply(line, 1);
  // Whatever reaches a log line or a transcript is valid text.
  if (!vk::unicode::isValidUtf8(reply.value)) __builtin_trap();
  if (reply.kind == pp::Reply::Kind::stale && reply.id == 1) __builtin_trap();
  (void)pp::isReadyLine(line);
  if (!vk::unicode::isValidUtf8(pp::classifyStderrLine(line))) __builtin_trap();
  return 0;
}
