#include <gtest/gtest.h>

#include "platform/FileIO.h"
#include "platform/linux/LinuxDesktop.h"
#include "platform/sim/SimDesktop.h"

namespace vk {
namespace {

TEST(DefaultsTest, TypedReadersConvertLikeASettingsStore) {
  MemoryDefaults d;
  struct Case {
    nlohmann::json stored;
    bool asBool;
    long long asInt;
    double asDouble;
  } cases[] = {
      {true, true, 1, 1.0},      {false, false, 0, 0.0},   {3, true, 3, 3.0},
      {2.7, true, 2, 2.7},       {"YES", true, 0, 0.0},    {"true", true, 0, 0.0},
      {"no", false, 0, 0.0},     {"12", true, 12, 12.0},   {"abc", false, 0, 0.0},
  };
  for (const auto& c : cases) {
    d.set("k", c.stored);
    SCOPED_TRACE(c.stored.dump());
    EXPECT_EQ(d.boolValue("k"), c.asBool);
    EXPECT_EQ(d.integer("k"), c.asInt);
    EXPECT_DOUBLE_EQ(d.doubleValue("k"), c.asDouble);
  }
  EXPECT_FALSE(d.boolValue("missing"));
  EXPECT_FALSE(d.string("missing").has_value());
}

TEST(DefaultsTest, RegisteredDefaultsApplyUntilAValueIsStored) {
  MemoryDefaults d;
  d.registerDefaults({{"NSInitialToolTipDelay", 500}});
  EXPECT_EQ(d.integer("NSInitialToolTipDelay"), 500);
  EXPECT_FALSE(d.hasStoredValue("NSInitialToolTipDelay"));
  d.set("NSInitialToolTipDelay", 100);
  EXPECT_EQ(d.integer("NSInitialToolTipDelay"), 100);
  d.remove("NSInitialToolTipDelay");
  EXPECT_EQ(d.integer("NSInitialToolTipDelay"), 500);
}

TEST(DefaultsTest, FileDefaultsPersistAndKeepAnUnreadableFileAside) {
  sim::TemporaryFolders folders;
  auto path = folders.root() / "config" / "defaults.json";
  {
    linux_backend::FileDefaults d(path);
    d.set("soundEnabled", false);
    d.set("triggerKey", "rightOption");
  }
  {
    linux_backend::FileDefaults d(path);
    EXPECT_TRUE(d.hasStoredValue("soundEnabled"));
    EXPECT_EQ(d.string("triggerKey"), "rightOption");
  }
  ASSERT_TRUE(writeFileAtomically(path, "{not json"));
  linux_backend::FileDefaults broken(path);
  EXPECT_FALSE(broken.hasStoredValue("triggerKey"));
  int keptAside = 0;
  for (auto& entry : std::filesystem::directory_iterator(path.parent_path()))
    if (entry.path().filename().string().starts_with("defaults.json.unreadable-")) ++keptAside;
  EXPECT_EQ(keptAside, 1);
}

}  // namespace
}  // namespace vk
