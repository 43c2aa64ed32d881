/*
 * Maps the trigger key to its stored name, shown name, key code and modifier bit, and reads the
 * user's choice from the settings. Loading always yields a usable key, whatever the setting holds.
 */
#include "app/TriggerKey.h"

#include "core/Log.h"
#include "platform/Defaults.h"
#include "platform/KeyEvents.h"

namespace vk::triggerKey {

const char* rawValue(TriggerKey key) { return key == TriggerKey::fn ? "fn" : "rightOption"; }

std::optional<TriggerKey> fromRawValue(const std::string& raw) {
  if (raw == "fn") return TriggerKey::fn;
  if (raw == "rightOption") return TriggerKey::rightOption;
  return std::nullopt;
}

const char* displayName(TriggerKey key) { return key == TriggerKey::fn ? "Fn" : "Right Alt"; }

uint16_t keyCode(TriggerKey key) { return key == TriggerKey::fn ? 63 : 61; }

bool isDown(TriggerKey key, uint64_t modifierFlags) {
  uint64_t bit = key == TriggerKey::fn ? modifierFlag::function : modifierFlag::rightOptionDevice;
  return (modifierFlags & bit) != 0;
}

namespace {

std::optional<TriggerKey> fromValue(const std::optional<nlohmann::json>& value) {
  // A value of another type is treated like an unknown name, so load() has one case for both.
  if (!value || !value->is_string()) return std::nullopt;
  return fromRawValue(value->get<std::string>());
}

}  // namespace

TriggerKey load(Defaults& defaults) {
  const bool explicitSelection = defaults.boolValue(explicitSelectionKey);
  const auto stored = defaults.object(settingKey);
  auto key = fromValue(stored);
  if (stored && !key) {
    // A key X11 never delivers would leave dictation without a trigger.
    const TriggerKey fallback = fromValue(defaults.registeredValue(settingKey)).value_or(TriggerKey::fn);
    // Invalid UTF-8 in the setting is replaced, as the default handler would throw here.
    std::string shown = stored->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (shown.size() > 40) {
      // Steps back over continuation bytes: if a two-byte character fills bytes 39 and 40, the cut
      // moves from 40 to 39 and drops it whole.
      size_t cut = 40;
      while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
      shown = shown.substr(0, cut) + "…";
    }
    log("Trigger key setting " + shown + " is no known key, using " + displayName(fallback));
    return fallback;
  }
  if (key == TriggerKey::rightOption && !explicitSelection) {
    // The setting is rewritten only in this case; an unknown value above stays stored and is
    // reported again at the next load.
    defaults.set(settingKey, rawValue(TriggerKey::fn));
    return TriggerKey::fn;
  }
  return key.value_or(TriggerKey::fn);
}

}  // namespace vk::triggerKey
