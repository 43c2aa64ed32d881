// Arbitrary bytes as "installed_models.json": decoding never crashes, and
// whatever decodes encodes and decodes again to the same records.
#include <cstddef>
#include <cstdint>
#include <string>

#include "localai/ModelInstallStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto records = vk::ModelInstallStore::decode(text, nullptr);
  if (!records) return 0;
  auto again = vk::ModelInstallStore::decode(vk::ModelInstallStore::encode(*records), nullptr);
  if (!again) __builtin_trap();
  // Dates keep whole seconds only.
  for (auto& [id, r] : *records) r.installedAt = std::chrono::time_point_cast<std::chrono::seconds>(r.installedAt);
  if (*again != *records) __builtin_trap();
  return 0;
}
