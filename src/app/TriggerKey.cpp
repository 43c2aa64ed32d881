#include "app/TriggerKey.h"

#include "platform/Defaults.h"
#include "platform/KeyEvents.h"

namespace vk::triggerKey {

const char* rawValue(TriggerKey key) { return key == TriggerKey::fn ? "fn" : "rightOption"; }

std::optional<TriggerKey> fromRawValue(const std::string& raw) {
  if (raw == "fn") return TriggerKey::fn;
  if (raw == "rightOption") return TriggerKey::rightOption;
  return std::nullopt;
}

const char* displayName(TriggerKey key) { return key == TriggerKey::fn ? "Fn (Globe)" : "Right Option"; }

uint16_t keyCode(TriggerKey key) { return key == TriggerKey::fn ? 63 : 61; }

bool isDown(TriggerKey key, uint64_t modifierFlags) {
  uint64_t bit = key == TriggerKey::fn ? modifierFlag::function : modifierFlag::rightOptionDevice;
  return (modifierFlags & bit) != 0;
}

TriggerKey load(Defaults& defaults) {
  bool explicitSelection = defaults.boolValue(explicitSelectionKey);
  auto stored = defaults.string(settingKey);
  auto key = stored ? fromRawValue(*stored) : std::nullopt;
  if (key == TriggerKey::rightOption && !explicitSelection) {
    defaults.set(settingKey, rawValue(TriggerKey::fn));
    return TriggerKey::fn;
  }
  return key.value_or(TriggerKey::fn);
}

}  // namespace vk::triggerKey
