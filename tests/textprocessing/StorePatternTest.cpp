// What the four JSON stores share: debounced saves on the write queue, the
// termination flush, and never losing a file they could not read.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "StoreTestSupport.h"
#include "textprocessing/AppProfileStore.h"
#include "textprocessing/SessionStore.h"
#include "textprocessing/SnippetStore.h"
#include "textprocessing/VocabularyStore.h"

namespace vk {
namespace {

using testing::StoreTest;
using testing::storeTestNow;
using testing::testUuid;

// Directory iteration comes in no fixed order, so the names are sorted to compare with a literal
// list. Hidden names are listed too, so a leftover temporary file would show up. A missing folder
// throws here, unlike in keptAside().
std::vector<std::string> filesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Drives one store through numbered changes, each adding one record.
class StoreDriver {
 public:
  // Drivers are owned and deleted through a StoreDriver pointer, so the store held in the derived
  // class is freed only if this destructor is virtual.
  virtual ~StoreDriver() = default;
  // Callers pass a different n for each change to the same folder, so the number of records equals
  // the number of changes kept.
  virtual void change(int n) = 0;
  virtual size_t records() const = 0;
  virtual void flush() = 0;
  virtual const std::string& persistKey() const = 0;
};

// Holds the store and the two calls that read the same for all four; change() and records() stay
// with the derived drivers because the stores differ in how records are added and listed.
template <typename Store>
class DriverBase : public StoreDriver {
 public:
  explicit DriverBase(std::unique_ptr<Store> store) : store_(std::move(store)) {}
  void flush() override { store_->flush(); }
  const std::string& persistKey() const override { return store_->persistKey(); }

 protected:
  std::unique_ptr<Store> store_;
};



class VocabularyDriver : public DriverBase<VocabularyStore> {
 public:
  using DriverBase::DriverBase;
  // The number makes the terms differ ("Term1", "Term2"), so records() can count them.
  void change(int n) override { store_->learnTerm("Term" + std::to_string(n), std::nullopt); }
  size_t records() const override { return store_->vocabularyTerms().size(); }
};

class ProfileDriver : public DriverBase<AppProfileStore> {
 public:
  using DriverBase::DriverBase;
  // The store takes a whole list, so the current one is copied and extended. Passing just the new
  // profile would leave one record after change(2) instead of two.
  void change(int n) override {
    auto profiles = store_->profiles();
    profiles.push_back(AppProfile{testUuid(n), "Profile " + std::to_string(n), {"com.example.app"}, {}, std::nullopt});
    store_->replaceProfiles(profiles);
  }
  size_t records() const override { return store_->profiles().size(); }
};

class SessionDriver : public DriverBase<SessionStore> {
 public:
  using DriverBase::DriverBase;
  // Sessions are added one at a time, so no list is copied. The distinct id keeps two changes
  // apart; the timestamp is left at its default, as the tests here count records only.
  void change(int n) override {
    SessionRecord record;
    record.id = testUuid(n);
    record.pastedText = "dictation " + std::to_string(n);
    record.engine = "dual";
    store_->add(record);
  }
  size_t records() const override { return store_->sessions().size(); }
};

class SnippetDriver : public DriverBase<SnippetStore> {
 public:
  using DriverBase::DriverBase;
  // As with the profiles, the whole list is replaced, so the earlier snippets have to be carried
  // over.
  void change(int n) override {
    auto snippets = store_->snippets();
    snippets.push_back(VoiceSnippet{testUuid(n), "trigger " + std::to_string(n), "body"});
    store_->replaceSnippets(snippets);
  }
  size_t records() const override { return store_->snippets().size(); }
};

// The arguments the store constructors draw on; defaults is used by AppProfileStore alone. The
// queue is shared, so several stores made in one test write through the same one.
struct StoreContext {
  std::filesystem::path folder;
  std::shared_ptr<DiskWriteQueue> queue;
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<const Defaults> defaults;
};

// One row per store: the name and file the tests expect in log lines and on disk, and how to build
// the store behind its driver.
struct StoreCase {
  std::string name;  // also the start of the store's log lines
  std::string file;
  std::function<std::unique_ptr<StoreDriver>(const StoreContext&)> make;
};

// Keeps test listings readable: a store case prints as its name.
void PrintTo(const StoreCase& c, std::ostream* out) { *out << c.name; }

// Driver is named by the caller and Store is deduced from the argument. The result is returned as
// the base type, so the lambdas in kStores all fit one std::function type.
template <typename Driver, typename Store>
std::unique_ptr<StoreDriver> drive(std::unique_ptr<Store> store) {
  return std::make_unique<Driver>(std::move(store));
}

// A store added here, with its driver, goes through all the StorePatternTest cases. The name must
// be unique and made of letters, digits or underscores, because it also becomes part of the test
// name.
const StoreCase kStores[] = {
    {"VocabularyStore", "vocabulary_v2.json",
     [](const StoreContext& c) {
       return drive<VocabularyDriver>(std::make_unique<VocabularyStore>(c.folder, c.queue, c.clock));
     }},
    {"AppProfileStore", "app_profiles.json",
     [](const StoreContext& c) {
       return drive<ProfileDriver>(std::make_unique<AppProfileStore>(c.folder, c.queue, c.clock, c.defaults));
     }},
    {"SessionStore", "sessions.json",
     [](const StoreContext& c) {
       return drive<SessionDriver>(std::make_unique<SessionStore>(c.folder, c.queue, c.clock));
     }},
    {"SnippetStore", "snippets.json",
     [](const StoreContext& c) {
       return drive<SnippetDriver>(std::make_unique<SnippetStore>(c.folder, c.queue, c.clock));
     }},
};

class StorePatternTest : public StoreTest, public ::testing::WithParamInterface<StoreCase> {
 protected:
  // Each call builds a new store over the same folder and queue. A second call within a test
  // therefore plays the part of a relaunch: its records come from disk, not from the first store's
  // memory.
  std::unique_ptr<StoreDriver> make() { return GetParam().make({folder(), queue, desktop.time, desktop.defaults}); }
  const std::string& file() const { return GetParam().file; }
  const std::string& name() const { return GetParam().name; }
};

// The other tests look up completed writes by this key, and the path in it keeps stores in
// different folders apart.
TEST_P(StorePatternTest, PersistKeyIsThePrefixAndThePath) {
  EXPECT_EQ(make()->persistKey(), name() + ":" + (folder() / file()).string());
}

TEST_P(StorePatternTest, AKillBeforeTheDebouncedWriteLosesOnlyTheNewestChange) {
  auto store = make();
  store->change(1);
  letSavesRun();
  store->change(2);
  // One millisecond short of the 0.15 s delay, so the first change is on disk and the second is
  // still pending.
  desktop.time->advance(0.149);
  // The process dies here: a new launch reads the folder as it is on disk.
  EXPECT_EQ(make()->records(), 1u);
  // Completes the 0.15 s; the write runs inside advance(), so the next store already reads both
  // records.
  desktop.time->advance(0.001);
  EXPECT_EQ(make()->records(), 2u);
}

// The changes fall at 0, 0.1 and 0.2 s and the loop ends at 0.3 s. A delay counted from the first
// change would have written at 0.15 s; the zero count shows that each change starts the delay
// again.
TEST_P(StorePatternTest, ABurstOfChangesIsOneWriteOfTheNewestState) {
  auto store = make();
  for (int n = 1; n <= 3; ++n) {
    store->change(n);
    desktop.time->advance(0.1);
  }
  EXPECT_EQ(queue->completedWriteCount(store->persistKey()), 0);
  // Now at 0.35 s, which is 0.15 s after the last change: the single write is due and holds all
  // three records.
  desktop.time->advance(0.05);
  EXPECT_EQ(queue->completedWriteCount(store->persistKey()), 1);
  EXPECT_EQ(make()->records(), 3u);
}

TEST_P(StorePatternTest, TheTerminationFlushWritesAtOnce) {
  auto store = make();
  store->change(1);
  store->change(2);
  // The clock has not moved since the changes, so only the flush can have put them on disk by the
  // next line.
  store->flush();
  EXPECT_EQ(make()->records(), 2u);
  letSavesRun();
  // The flush also has to settle the debounced save that was pending; if that still ran after the
  // delay, the count would be 2.
  EXPECT_EQ(queue->completedWriteCount(store->persistKey()), 1);
}

TEST_P(StorePatternTest, AMissingFileIsAnEmptyStoreAndNoError) {
  auto store = make();
  EXPECT_EQ(store->records(), 0u);
  EXPECT_TRUE(logs.lines().empty());
  letSavesRun();
  // Loading alone must not schedule a save, or opening the app would create an empty file.
  EXPECT_FALSE(fileExists(file()));
}

TEST_P(StorePatternTest, AnUndecodableFileIsKeptAsideBeforeTheFirstWrite) {
  const std::string damaged = "[{\"truncated\":";
  writeFile(file(), damaged);
  auto store = make();
  EXPECT_EQ(store->records(), 0u);
  // ASSERT rather than EXPECT, because the lines below index the first entry.
  ASSERT_EQ(logs.lines().size(), 1u);
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(logs.lines()[0].rfind(name() + ": ", 0), 0u);
  EXPECT_NE(logs.lines()[0].find("load failed: "), std::string::npos);
  // Nothing happens to the file until the store has something to write.
  letSavesRun();
  EXPECT_EQ(readFile(file()), damaged);

  store->change(1);
  letSavesRun();
  auto aside = keptAside(file());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(readFile(aside[0]), damaged);
  // The stamp is the fixture's wall clock, 08:15:00, with hyphens for the colons. The two advances
  // so far add 0.3 s at most, so the seconds still read 00.
  EXPECT_EQ(aside[0], file() + ".unreadable-2026-01-31T08-15-00Z");
  EXPECT_EQ(make()->records(), 1u);

  // Only once: the file now on disk is the store's own.
  store->change(2);
  letSavesRun();
  EXPECT_EQ(keptAside(file()).size(), 1u);
}

// Opening a pipe for reading normally blocks until some process opens it for writing, and none
// does here. A load that opened it that way would hang the test instead of failing it.
TEST_P(StorePatternTest, ANamedPipeInPlaceOfTheFileIsUnreadableAndKeptAside) {
  const auto path = folder() / file();
  // mkfifo makes no parent folders, so the folder has to exist first.
  std::filesystem::create_directories(folder());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto store = make();  // must not wait for a writer
  EXPECT_EQ(store->records(), 0u);
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_NE(logs.lines()[0].find("load failed: "), std::string::npos);
  EXPECT_NE(logs.lines()[0].find("not a regular file"), std::string::npos);

  store->change(1);
  letSavesRun();
  auto aside = keptAside(file());
  ASSERT_EQ(aside.size(), 1u);
  // Still a pipe under its new name: it was moved aside as it was, and a regular file could take
  // its place.
  EXPECT_TRUE(std::filesystem::is_fifo(folder() / aside[0]));
  EXPECT_EQ(make()->records(), 1u);
}

// Saving by renaming a temporary file over the link would turn the link into a regular file and
// leave the target stale. The save has to resolve the link and replace the target.
TEST_P(StorePatternTest, ASymbolicLinkIsWrittenThroughAndStays) {
  const auto dotfiles = folder().parent_path() / "dotfiles";
  std::filesystem::create_directories(dotfiles);
  std::filesystem::create_directories(folder());
  const auto link = folder() / file();
  // A relative target is resolved from the link's own folder, so ".." leads to the parent that
  // holds dotfiles. The target file does not exist yet; the first save creates it.
  std::filesystem::create_symlink(std::filesystem::path("..") / "dotfiles" / file(), link);
  auto store = make();
  store->change(1);
  letSavesRun();
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(std::filesystem::is_regular_file(dotfiles / file()));
  EXPECT_EQ(make()->records(), 1u);

  // The first save created the target; this one replaces an existing file, and the link has to
  // survive that as well.
  store->change(2);
  letSavesRun();
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(make()->records(), 2u);
  EXPECT_EQ(filesIn(folder()), std::vector<std::string>{file()}) << "no temporary file beside the link";
  EXPECT_EQ(filesIn(dotfiles), std::vector<std::string>{file()}) << "none beside the target";
}

// A link the user made to a disk that is not mounted: followed, but no folder
// is made for it; the records stay in memory as for any store that cannot be saved.
TEST_P(StorePatternTest, ALinkIntoAMissingFolderElsewhereMakesNoFolderAndLogsTheFailedSave) {
  const auto missing = folder().parent_path() / "nonexistent";
  std::filesystem::create_directories(folder());
  const auto link = folder() / file();
  // Two folder levels are absent, "nonexistent" and "dir". Checking the upper one below proves
  // that neither was created.
  std::filesystem::create_symlink(missing / "dir" / file(), link);
  auto store = make();
  store->change(1);
  letSavesRun();
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(store->records(), 1u);
  EXPECT_TRUE(logs.contains(name() + ": save failed: " + link.string() + " leads to " +
                            (missing / "dir" / file()).string() + ", whose folder does not exist"));
}

TEST_P(StorePatternTest, TemporaryFilesOfInterruptedSavesAreRemovedAtStart) {
  // Age is judged against the start of this process: an older temporary file cannot belong to a
  // save that is still running.
  const auto hourBeforeStart = processStartTime() - std::chrono::hours(1);
  // A file goes only if it passes every check: this store's file name, a suffix of the expected
  // form and a time before the start. The first row passes them all; each of the others fails
  // exactly one.
  struct Leftover {
    std::string name;
    WallTime modified;
    bool removed;
  } leftovers[] = {
      {"." + file() + ".tmp-3f2a9c", hourBeforeStart, true},
      {"." + file() + ".tmp-3f2a9d", std::chrono::system_clock::now(), false},  // a save of this run
      {"." + file() + ".tmp-notours", hourBeforeStart, false},
      {".other.json.tmp-3f2a9c", hourBeforeStart, false},
  };
  for (const auto& l : leftovers) {
    writeFile(l.name, "{");
    // Set after writing, because writing the file stamps it with the current time.
    std::filesystem::last_write_time(folder() / l.name,
                                     std::chrono::file_clock::from_sys(l.modified));
  }
  // The store is dropped at once and the clock never advances, so the cleanup cannot depend on a
  // change or a debounced save.
  make();
  for (const auto& l : leftovers) EXPECT_EQ(fileExists(l.name), !l.removed) << l.name;
  EXPECT_TRUE(logs.contains(name() + ": removed 1 temporary files of interrupted saves"));
}

TEST_P(StorePatternTest, AFolderThatCannotBeMadeLogsTheFailedSave) {
  // A regular file at the folder's own path makes it impossible to create the folder or anything
  // below it.
  ASSERT_TRUE(writeFileAtomically(folder(), "a file where the folder belongs"));
  auto store = make();
  store->change(1);
  letSavesRun();
  EXPECT_EQ(store->records(), 1u);
  bool saveFailed = false;
  // All lines are searched, since the failed save need not be the first thing logged.
  for (const auto& line : logs.lines()) saveFailed |= line.rfind(name() + ": save failed: ", 0) == 0;
  EXPECT_TRUE(saveFailed);
}

INSTANTIATE_TEST_SUITE_P(EveryStore, StorePatternTest, ::testing::ValuesIn(kStores),
                         [](const auto& info) { return info.param.name; });

// The stores share one folder and one queue, as in the app, and are flushed in turn. No clock
// advance follows, so the files read back below can come only from the flushes.
TEST_F(StoreTest, TerminationFlushOfTheFourStoresWritesEveryFile) {
  VocabularyStore vocabulary(folder(), queue, desktop.time);
  AppProfileStore profiles(folder(), queue, desktop.time, desktop.defaults);
  SessionStore sessions(folder(), queue, desktop.time);
  SnippetStore snippets(folder(), queue, desktop.time);
  vocabulary.replaceTerms({"Kesto"}, {});
  profiles.replaceProfiles({AppProfile{testUuid(1), "Mail", {"com.apple.mail"}, {}, "email"}});
  // Filled by position: id, time, text and engine, then nine empty fields. A change to the order
  // of the members in SessionRecord has to be matched here.
  sessions.add(SessionRecord{testUuid(2), storeTestNow(), "hello", "dual", {}, {}, {}, {}, {}, {}, {}, {}, {}});
  snippets.replaceSnippets({VoiceSnippet{testUuid(3), "sig", "Regards"}});

  vocabulary.flush();
  profiles.flush();
  sessions.flush();
  snippets.flush();

  // New stores read the files back, and whole records are compared, so a field that got lost in
  // writing or reading fails the test even if the count is right.
  EXPECT_EQ(VocabularyStore(folder(), queue, desktop.time).terms(), std::vector<std::string>{"Kesto"});
  EXPECT_EQ(AppProfileStore(folder(), queue, desktop.time, desktop.defaults).profiles(), profiles.profiles());
  EXPECT_EQ(SessionStore(folder(), queue, desktop.time).sessions(), sessions.sessions());
  EXPECT_EQ(SnippetStore(folder(), queue, desktop.time).snippets(), snippets.snippets());
}

}  // namespace
}  // namespace vk
