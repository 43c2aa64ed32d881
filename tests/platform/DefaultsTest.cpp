/*
 * Checks the settings store in layers: MemoryDefaults for typed reading and registered defaults,
 * FileDefaults for loading and saving, and decodeSettings for what counts as a settings file.
 * FileDefaults loads in its constructor, before a reporter can be set, so what it has to say is
 * held until setReporter is called. A file that cannot be used is moved aside under a new name and
 * the store starts empty, which leaves the path free for the next save.
 */
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/BoundedJson.h"
#include "platform/FileIO.h"
#include "platform/linux/LinuxDesktop.h"
#include "platform/sim/SimDesktop.h"

namespace vk {
namespace {

TEST(DefaultsTest, TypedReadersConvertLikeASettingsStore) {
  MemoryDefaults d;
  // Strings convert by their own rules: "YES" and "true" are true but count as 0, "12" is both
  // true and 12, and "abc" is false and 0. Numbers lose their fraction as integers, so 2.7 reads
  // as 2.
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
  // Registered values lie beneath stored ones. They are found by the readers but do not count as
  // stored, and removing a stored value brings them back.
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
    // The block ends this object before the next one is made, so the values read there can only
    // have come from the file.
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

namespace fs = std::filesystem;

// The full name ends in a part that is not fixed, so files are matched by their beginning. The
// order is that of the directory, which is unspecified; callers here compare lists of one entry.
std::vector<std::string> keptAsideIn(const fs::path& folder, const std::string& name) {
  std::vector<std::string> out;
  for (auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with(name + ".unreadable-")) out.push_back(entry.path().filename());
  return out;
}

// Runs `body` on a thread that has given up root's power to read and search
// any file (capabilities belong to a thread), so a run as root meets a file it
// may not read as a user does. False when the thread kept that power.
bool withoutRootsReadOverride(const std::function<void()>& body) {
  bool dropped = false;
  std::thread([&] {
    // A pid of 0 means the calling thread, so the test's own thread keeps its capabilities.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of this interface uses two 32-bit words per set. Both capabilities cleared below
    // have numbers under 32 and so lie in the first word.
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) == 0) {
      data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
      // Giving up what one does not have succeeds as well, so this is also true for an ordinary
      // user.
      dropped = ::syscall(SYS_capset, &header, data) == 0;
    }
    // Runs even when the power was not given up; the caller has to look at the result to know
    // under which conditions it ran.
    body();
  }).join();
  return dropped;
}

// Whatever stands where the settings should be, the program starts with the
// defaults, says so in one line, and the user's file survives the first save.
TEST(DefaultsTest, UnreadableSettingsAreKeptAsideWithOneLineAndNeverOverwritten) {
  // The cases fail at different stages. A pipe would block a plain open for reading until a writer
  // came, the link never resolves, and the nested file is valid JSON that is refused for its depth
  // alone.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"not JSON", [](const fs::path& p) { ASSERT_TRUE(writeFileAtomically(p, "{\"soundEnabled\": tru")); }},
      {"a JSON array", [](const fs::path& p) { ASSERT_TRUE(writeFileAtomically(p, "[1, 2]")); }},
      {"two megabytes of nesting",
       [](const fs::path& p) {
         ASSERT_TRUE(writeFileAtomically(p, "{\"a\":" + std::string(1 << 20, '[') + std::string(1 << 20, ']') + "}"));
       }},
      {"a named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"a symbolic link to itself", [](const fs::path& p) { fs::create_symlink(p.filename(), p); }},
      {"a file we may not read",
       [](const fs::path& p) {
         // The contents are good settings, so only the permissions can make the load fail. Moving
         // the file aside still works, because a rename needs rights on the folder and not on the
         // file.
         ASSERT_TRUE(writeFileAtomically(p, "{\"soundEnabled\": false}"));
         fs::permissions(p, fs::perms::none);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::TemporaryFolders folders;
    const auto folder = folders.root() / "config";
    fs::create_directories(folder);
    const auto path = folder / "defaults.json";
    c.make(path);

    // Declared empty so that the load can take place inside the thread with reduced rights while
    // the object outlives it.
    std::optional<linux_backend::FileDefaults> loaded;
    const bool readsAsAUser = withoutRootsReadOverride([&] { loaded.emplace(path); });
    // Root with its powers intact would simply read the file, so the case says nothing and is
    // passed over.
    if (std::string(c.name) == "a file we may not read" && ::geteuid() == 0 && !readsAsAUser) continue;
    auto& d = *loaded;
    std::vector<std::string> lines;
    // Set after loading, so the line checked below was held back until now.
    d.setReporter([&](const std::string& line) { lines.push_back(line); });
    EXPECT_FALSE(d.hasStoredValue("soundEnabled"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Settings: load failed: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("kept"), std::string::npos) << lines[0];
    const auto aside = keptAsideIn(folder, "defaults.json");
    // Exactly one file kept aside, whatever kind of thing stood at the path; a folder, pipe or
    // link is moved just like a regular file.
    ASSERT_EQ(aside.size(), 1u);

    d.set("soundEnabled", true);
    EXPECT_EQ(lines.size(), 1u);
    // A second object reads the path afresh, which shows that the save reached the disk and that
    // the new file loads.
    EXPECT_TRUE(linux_backend::FileDefaults(path).boolValue("soundEnabled"));
    EXPECT_EQ(keptAsideIn(folder, "defaults.json"), aside) << "the first save overwrote nothing";
  }
}

// The program tells the user of settings it could not read, beyond the log:
// that one line goes to its own reporter, with where the file went, once.
TEST(DefaultsTest, AFileUnreadableAtStartIsToldApartFromTheOtherLines) {
  sim::TemporaryFolders folders;
  const auto folder = folders.root() / "config";
  fs::create_directories(folder);
  const auto path = folder / "defaults.json";
  ASSERT_TRUE(writeFileAtomically(path, "{\"soundEnabled\": tru"));
  linux_backend::FileDefaults d(path);
  std::vector<std::string> lines;
  std::vector<linux_backend::FileDefaults::Unreadable> told;
  auto reporter = [&](const std::string& line) { lines.push_back(line); };
  auto unreadable = [&](const linux_backend::FileDefaults::Unreadable& u) { told.push_back(u); };
  // With a second reporter given, the load failure goes to it and not to the first, so lines stays
  // empty.
  d.setReporter(reporter, unreadable);
  EXPECT_TRUE(lines.empty());
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].line.rfind("Settings: load failed: ", 0), 0u) << told[0].line;
  EXPECT_EQ(told[0].file, path);
  ASSERT_TRUE(told[0].keptAs);
  EXPECT_EQ(keptAsideIn(folder, "defaults.json"), std::vector<std::string>{told[0].keptAs->filename()});
  // The record can still be asked for after it has been reported.
  EXPECT_EQ(d.unreadableAtLoad()->keptAs, told[0].keptAs);

  d.set("soundEnabled", true);
  // Setting the same reporters again must not repeat the news, or the user would be told twice of
  // one event.
  d.setReporter(reporter, unreadable);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(told.size(), 1u) << "told once";
  EXPECT_FALSE(linux_backend::FileDefaults(path).unreadableAtLoad()) << "the new file reads";
}

TEST(DefaultsTest, ASymbolicLinkToTheSettingsIsWrittenThroughAndStays) {
  sim::TemporaryFolders folders;
  const auto dotfiles = folders.root() / "dotfiles";
  const auto config = folders.root() / "config";
  fs::create_directories(dotfiles);
  fs::create_directories(config);
  ASSERT_TRUE(writeFileAtomically(dotfiles / "defaults.json", R"({"triggerKey": "rightOption"})"));
  // A relative target is resolved from the folder that holds the link, here config, and not from
  // the working directory.
  fs::create_symlink("../dotfiles/defaults.json", config / "defaults.json");

  linux_backend::FileDefaults d(config / "defaults.json");
  EXPECT_EQ(d.string("triggerKey"), "rightOption");
  d.set("soundEnabled", false);
  // A save that renamed its temporary file onto this path would replace the link with a regular
  // file, and the file in dotfiles would no longer be updated.
  EXPECT_TRUE(fs::is_symlink(config / "defaults.json"));
  EXPECT_TRUE(linux_backend::FileDefaults(dotfiles / "defaults.json").hasStoredValue("soundEnabled"));
  size_t files = 0;
  for ([[maybe_unused]] auto& entry : fs::directory_iterator(dotfiles)) ++files;
  EXPECT_EQ(files, 1u) << "no temporary file is left beside the target";
}

TEST(DefaultsTest, TemporaryFilesOfInterruptedSavesAreRemovedAtStart) {
  sim::TemporaryFolders folders;
  const auto path = folders.root() / "config" / "defaults.json";
  const auto stale = path.parent_path() / ".defaults.json.tmp-9a0b";
  ASSERT_TRUE(writeFileAtomically(stale, "{"));
  // Dated an hour before this process started, so the file cannot belong to a save of the current
  // run. That age is what lets it count as a leftover.
  fs::last_write_time(stale, std::chrono::file_clock::from_sys(processStartTime() - std::chrono::hours(1)));
  linux_backend::FileDefaults d(path);
  std::vector<std::string> lines;
  d.setReporter([&](const std::string& line) { lines.push_back(line); });
  EXPECT_FALSE(fs::exists(stale));
  // There is no settings file at the path, and this one line shows that its absence is not
  // reported as a failed load.
  EXPECT_EQ(lines, std::vector<std::string>{"Settings: removed 1 temporary files of interrupted saves"});
}

// The outer object counts as one level: with maxJsonDepth - 1 arrays inside it the text is exactly
// at the limit and decodes, and one more array is refused. An array, a bare string, empty input or
// a second value after the first is no settings object.
TEST(DefaultsTest, SettingsAreOneObjectOfBoundedNesting) {
  struct Case {
    std::string bytes;
    bool decodes;
  } cases[] = {
      {R"({"soundEnabled": false, "nested": {"list": [1, [2, {"x": null}]]}})", true},
      {"{}", true},
      {"{\"a\":" + std::string(maxJsonDepth - 1, '[') + std::string(maxJsonDepth - 1, ']') + "}", true},
      {"{\"a\":" + std::string(maxJsonDepth, '[') + std::string(maxJsonDepth, ']') + "}", false},
      {"[]", false},
      {"\"rightOption\"", false},
      {"", false},
      {"{} {}", false},
  };
  for (const auto& c : cases) {
    // Shortened because the nested cases would otherwise fill the trace with brackets.
    SCOPED_TRACE(c.bytes.substr(0, 80));
    std::string error;
    EXPECT_EQ(decodeSettings(c.bytes, &error).has_value(), c.decodes);
    // The error text is set exactly when decoding fails, so a caller may rely on either one.
    EXPECT_EQ(error.empty(), c.decodes);
  }
}

}  // namespace
}  // namespace vk
