#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vk {

class Defaults;

// The key that is held to dictate, persisted by its raw value under "triggerKey".
enum class TriggerKey { fn, rightOption };

namespace triggerKey {

inline constexpr const char* settingKey = "triggerKey";
inline constexpr const char* explicitSelectionKey = "triggerKey.explicitSelection";

const char* rawValue(TriggerKey key);
std::optional<TriggerKey> fromRawValue(const std::string& raw);
// Shown in log lines and in the menu's status header.
const char* displayName(TriggerKey key);
uint16_t keyCode(TriggerKey key);
// Whether the key is down in a modifier-flag state.
bool isDown(TriggerKey key, uint64_t modifierFlags);

// The stored key. A right Option that the user never chose explicitly (an old
// default) is turned back into fn, and the setting rewritten. A value that
// names no key gives this desktop's registered default, with a log line.
TriggerKey load(Defaults& defaults);

}  // namespace triggerKey
}  // namespace vk
