/*
 * Checks how triggerKey::load() chooses a key from the stored setting and the values a desktop
 * registers as defaults. A test fills an in-memory store, loads once, and then looks at the key
 * and at what the store holds. A value that names no key gives the desktop's default and one log
 * line but is not overwritten, while an old rightOption without an explicit choice is rewritten to
 * fn.
 */
#include "app/TriggerKey.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/Defaults.h"
#include "support/LogCapture.h"

namespace vk {
namespace {

// What the stored setting selects, on a desktop that registers Right Alt (as
// X11 does) and on one that registers nothing.
TEST(TriggerKeyTest, AValueThatNamesNoKeyFallsBackToTheDesktopsDefault) {
  struct Case {
    const char* name;
    std::optional<nlohmann::json> stored;
    bool rightAltRegistered;
    TriggerKey key;
    bool logged;
  } cases[] = {
      {"nothing stored", std::nullopt, true, TriggerKey::rightOption, false},
      {"fn", "fn", true, TriggerKey::fn, false},
      {"rightOption", "rightOption", true, TriggerKey::rightOption, false},
      {"a number", 5, true, TriggerKey::rightOption, true},
      {"a Boolean", true, true, TriggerKey::rightOption, true},
      {"an object", nlohmann::json{{"key", "fn"}}, true, TriggerKey::rightOption, true},
      {"misspelt", "RightOption", true, TriggerKey::rightOption, true},
      {"a name of another desktop", "rightAlt", true, TriggerKey::rightOption, true},
      {"misspelt with nothing registered", "Fn", false, TriggerKey::fn, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    MemoryDefaults defaults;
    // The explicit mark is registered along with the key; without it load() would take rightOption
    // for an unchosen old default and turn it into fn.
    if (c.rightAltRegistered)
      defaults.registerDefaults({{triggerKey::settingKey, "rightOption"}, {triggerKey::explicitSelectionKey, true}});
    if (c.stored) defaults.set(triggerKey::settingKey, *c.stored);
    EXPECT_EQ(triggerKey::load(defaults), c.key);
    EXPECT_EQ(logs.lines().size(), c.logged ? 1u : 0u);
    // The first line is read only if there is one, since a failed count check above does not end
    // the test.
    if (c.logged && !logs.lines().empty()) {
      EXPECT_EQ(logs.lines()[0].rfind("Trigger key setting ", 0), 0u) << logs.lines()[0];
    }
    EXPECT_EQ(defaults.object(triggerKey::settingKey), c.stored ? c.stored : defaults.registeredValue("triggerKey"))
        << "the stored value is left as the user wrote it";
  }
}

TEST(TriggerKeyTest, AnOldDefaultRightOptionBecomesFn) {
  MemoryDefaults defaults;
  defaults.set(triggerKey::settingKey, "rightOption");
  EXPECT_EQ(triggerKey::load(defaults), TriggerKey::fn);
  EXPECT_EQ(defaults.string(triggerKey::settingKey), "fn");
}

}  // namespace
}  // namespace vk
