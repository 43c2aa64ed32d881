/*
 * Exercises a store of per-application profiles against a simulated desktop: what it writes to
 * app_profiles.json, how a bundle identifier finds its profile, how many profiles it keeps and
 * when automatic learning counts as on. Tests change one store, flush it, and then build a second
 * one on the same folder to see what was saved. The learning switch lives in the desktop's
 * defaults, not in that file.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "StoreTestSupport.h"
#include "textprocessing/AppProfileStore.h"

namespace vk {
namespace {

using testing::testUuid;

class AppProfileStoreTest : public testing::StoreTest {
 protected:
  // A second call gives a store that shares the folder and defaults but no memory with the first,
  // so it shows what was persisted.
  AppProfileStore makeStore() { return AppProfileStore(folder(), queue, desktop.time, desktop.defaults); }
};

AppProfile profile(int n, std::vector<std::string> bundleIDs) {
  return AppProfile{testUuid(n), "Profile " + std::to_string(n), std::move(bundleIDs), {}, std::nullopt};
}

TEST_F(AppProfileStoreTest, AProfileWithoutWritingModeIsSavedWithoutTheKey) {
  auto store = makeStore();
  store.replaceProfiles({profile(1, {"org.gnome.Terminal"})});
  store.flush();
  EXPECT_EQ(readFile("app_profiles.json").find("contextMode"), std::string::npos);
  EXPECT_EQ(makeStore().profiles()[0].contextMode, std::nullopt);
}

TEST_F(AppProfileStoreTest, LookupIsExactAndTheEarlierProfileWins) {
  auto store = makeStore();
  store.replaceProfiles({profile(1, {"com.apple.mail"}), profile(2, {"org.gnome.Terminal", "com.apple.mail"})});
  struct Case {
    const char* bundleID;
    std::optional<std::string> profileID;
  } cases[] = {
      {"com.apple.mail", testUuid(1)},
      {"org.gnome.Terminal", testUuid(2)},
      {"com.apple.Mail", std::nullopt},
      {"com.apple.mai", std::nullopt},
      {"", std::nullopt},
  };
  // com.apple.mail is in both profiles and finds profile 1; a change of case or a missing last
  // letter finds none.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundleID);
    auto found = store.profile(c.bundleID);
    EXPECT_EQ(found ? std::optional<std::string>(found->id) : std::nullopt, c.profileID);
  }
}

TEST_F(AppProfileStoreTest, ReplacementKeepsTheFirstTen) {
  struct Case {
    int given;
    size_t kept;
  } cases[] = {{0, 0}, {10, 10}, {11, 10}, {12, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    std::vector<AppProfile> profiles;
    for (int n = 1; n <= c.given; ++n) profiles.push_back(profile(n, {}));
    auto store = makeStore();
    store.replaceProfiles(profiles);
    profiles.resize(c.kept);
    EXPECT_EQ(store.profiles(), profiles);
    store.flush();
    EXPECT_EQ(makeStore().profiles(), profiles);
  }
}

TEST_F(AppProfileStoreTest, AutomaticLearningIsOnUnlessStoredOff) {
  struct Case {
    const char* name;
    std::optional<nlohmann::json> stored;
    bool enabled;
  } cases[] = {
      {"never written", std::nullopt, true},
      {"true", true, true},
      {"false", false, false},
      {"the string NO", "NO", false},
  };
  // One store serves all cases, so the switch must be read from the defaults at each question, not
  // once at construction.
  auto store = makeStore();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop.defaults->remove("appProfile.autoLearn");
    if (c.stored) desktop.defaults->set("appProfile.autoLearn", *c.stored);
    EXPECT_EQ(store.isAutoLearnEnabled(), c.enabled);
  }
}

}  // namespace
}  // namespace vk
