// Arbitrary bytes as a notification's payload from another program: what
// decodes is flat and within bounds, reads through every typed reader, and
// travels again to the same payload.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/NotificationCenter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto payload = vk::decodeNotificationPayload(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!payload) return 0;
  if (payload->size() > vk::maxNotificationPayloadKeys) __builtin_trap();
  for (const auto& [key, value] : *payload) {
    (void)vk::payloadString(*payload, key);
    (void)vk::payloadNumber(*payload, key);
    (void)vk::payloadBool(*payload, key);
  }
  const std::string travelled = vk::encodeNotificationPayload(*payload);
  // Numbers may be written longer than they came (1e5 as 100000.0).
  if (travelled.size() > vk::maxNotificationPayloadBytes) return 0;
  auto again = vk::decodeNotificationPayload(travelled);
  if (!again || *again != *payload) __builtin_trap();
  return 0;
}
