// Arbitrary bytes as the settings file: what decodes is read through every
// typed reader and saves to bytes that decode to the same settings.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Defaults.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto settings = vk::decodeSettings(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!settings) return 0;
  vk::MemoryDefaults defaults;
  for (const auto& [key, value] : settings->items()) defaults.set(key, value);
  for (const auto& [key, value] : settings->items()) {
    (void)defaults.boolValue(key);
    (void)defaults.integer(key);
    (void)defaults.doubleValue(key);
    (void)defaults.string(key);
  }
  const std::string saved = settings->dump(2) + "\n";
  auto again = vk::decodeSettings(saved);
  if (!again || *again != *settings) __builtin_trap();
  return 0;
}
