/*
 * Exercises the file helpers on real files in temporary folders: atomic writing, bounded reading,
 * setting a damaged file aside and clearing out old temporaries. A write goes to a temporary
 * beside the target and is then renamed over it, so a reader finds the old bytes or the new ones,
 * and the tests look for leftovers as well as for content. Much of the rest concerns symbolic
 * links: which file behind a link is touched, and which folders may be created on the way. Fixed
 * times make the expected names and ages exact.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/FileIO.h"
#include "platform/sim/SimDesktop.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

// Counts the direct entries of the folder, subfolders included, without descending into them.
size_t filesIn(const fs::path& folder) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(folder)) ++n;
  return n;
}

TEST(FileIOTest, WriteCreatesFolderAndReplacesWholeFile) {
  sim::TemporaryFolders folders;
  auto path = folders.root() / "a" / "b" / "store.json";
  // Neither a nor b exists yet. The first text is longer than the second on purpose: overwriting
  // in place without truncating would leave its tail behind "second".
  ASSERT_TRUE(writeFileAtomically(path, "first version, rather long"));
  ASSERT_TRUE(writeFileAtomically(path, "second"));
  auto read = readWholeFile(path);
  EXPECT_EQ(read.status, ReadStatus::ok);
  EXPECT_EQ(read.bytes, "second");
  EXPECT_EQ(filesIn(path.parent_path()), 1u) << "no temporary file is left behind";
}

TEST(FileIOTest, WriteInterruptedBeforeRenameLeavesOldFileWhole) {
  sim::TemporaryFolders folders;
  auto path = folders.root() / "sessions.json";
  ASSERT_TRUE(writeFileAtomically(path, "[old]"));
  AtomicWriteOptions interrupt;
  fs::path seenTemporary;
  // Called when the temporary is written but not yet renamed; returning false gives up the write
  // there, which stands for an interruption at the last moment.
  interrupt.beforeRename = [&](const fs::path& temporary) {
    seenTemporary = temporary;
    return false;
  };
  std::string error;
  EXPECT_FALSE(writeFileAtomically(path, "[new and longer]", &error, interrupt));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(readWholeFile(path).bytes, "[old]");
  // A rename replaces its target in one step only within one file system, which a temporary in the
  // same folder ensures.
  EXPECT_EQ(seenTemporary.parent_path(), path.parent_path()) << "temporary lives beside the target";
  EXPECT_FALSE(fs::exists(seenTemporary));
}

TEST(FileIOTest, WriteIntoUnwritablePlaceFailsWithReason) {
  sim::TemporaryFolders folders;
  auto blocker = folders.root() / "file";
  ASSERT_TRUE(writeFileAtomically(blocker, "x"));
  std::string error;
  // The parent is a regular file, so no folder can be made there. Unlike a permission bit, this
  // stops root as well.
  EXPECT_FALSE(writeFileAtomically(blocker / "inside.json", "y", &error));
  EXPECT_FALSE(error.empty());
}

TEST(FileIOTest, ReadTellsMissingFromUnreadable) {
  sim::TemporaryFolders folders;
  EXPECT_EQ(readWholeFile(folders.root() / "nope").status, ReadStatus::missing);
  // A folder exists but has no bytes to read, so it must not be reported as missing.
  fs::create_directories(folders.root() / "dir");
  EXPECT_EQ(readWholeFile(folders.root() / "dir").status, ReadStatus::unreadable);
}

TEST(FileIOTest, KeepAsideRenamesWithTimeAndNeverClobbers) {
  sim::TemporaryFolders folders;
  auto path = folders.root() / "vocabulary_v2.json";
  // 1,798,761,600 seconds after the epoch is 2027-01-01 00:00:00 UTC, the time in the file name
  // expected below, where hyphens take the place of the colons.
  auto when = std::chrono::system_clock::from_time_t(1'798'761'600);
  ASSERT_TRUE(writeFileAtomically(path, "garbage 1"));
  auto first = keepAside(path, when);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->filename().string(), "vocabulary_v2.json.unreadable-2027-01-01T00-00-00Z");
  ASSERT_TRUE(writeFileAtomically(path, "garbage 2"));
  // The same time again, so the plain name is already taken by the first file and a second one
  // must be found; a bare rename would overwrite "garbage 1".
  auto second = keepAside(path, when);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(readWholeFile(*first).bytes, "garbage 1");
  EXPECT_EQ(readWholeFile(*second).bytes, "garbage 2");
  EXPECT_FALSE(fs::exists(path));
}

TEST(FileIOTest, OnlyRegularFilesAreReadAndNothingElseBlocks) {
  sim::TemporaryFolders folders;
  const auto pipe = folders.root() / "pipe";
  // Opening a pipe for reading normally blocks until a writer comes, and none does here, so a
  // reader that opened it plainly would hang the test. /dev/zero in the table has no end and would
  // never finish.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  ASSERT_TRUE(writeFileAtomically(folders.root() / "file", "bytes"));
  fs::create_symlink("file", folders.root() / "link");
  fs::create_symlink("pipe", folders.root() / "link-to-pipe");
  // A link that leads to itself can never be resolved and counts as unreadable, while a dangling
  // one ends at a name that is not there and counts as missing.
  fs::create_symlink("loop", folders.root() / "loop");
  fs::create_symlink("nowhere", folders.root() / "dangling");
  struct Case {
    fs::path path;
    ReadStatus status;
  } cases[] = {
      {folders.root() / "file", ReadStatus::ok},        {folders.root() / "link", ReadStatus::ok},
      {pipe, ReadStatus::unreadable},                   {folders.root() / "link-to-pipe", ReadStatus::unreadable},
      {"/dev/zero", ReadStatus::unreadable},            {folders.root() / "loop", ReadStatus::unreadable},
      {folders.root() / "dangling", ReadStatus::missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    const auto read = readWholeFile(c.path);
    EXPECT_EQ(read.status, c.status);
    // Whatever the failure, no bytes come back.
    EXPECT_EQ(read.bytes, c.status == ReadStatus::ok ? "bytes" : "");
  }
}

TEST(FileIOTest, ReadRefusesAFileOverItsBound) {
  sim::TemporaryFolders folders;
  const auto path = folders.root() / "big";
  ASSERT_TRUE(writeFileAtomically(path, std::string(100'000, 'x')));
  // The bound is inclusive: 100,000 bytes pass a bound of 100,000. With 99,999 the file is refused
  // whole, not cut short.
  EXPECT_EQ(readWholeFile(path, 100'000).status, ReadStatus::ok);
  const auto refused = readWholeFile(path, 99'999);
  EXPECT_EQ(refused.status, ReadStatus::unreadable);
  EXPECT_TRUE(refused.bytes.empty());
}

// Dotfile managers link the files we save: the link must lead to the new bytes.
TEST(FileIOTest, WritesGoThroughSymbolicLinksThatStay) {
  // The case that links to itself has no file behind it to write to, so there the link is replaced
  // by a regular file and linkStays is false.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link → where it points, made in order
    std::string written;                                     // the regular file that holds the bytes
    bool linkStays;
  } cases[] = {
      {"a relative link", {{"folder/settings.json", "../dotfiles/settings.json"}}, "dotfiles/settings.json", true},
      {"an absolute link", {{"folder/settings.json", "@/dotfiles/settings.json"}}, "dotfiles/settings.json", true},
      {"a chain of two",
       {{"dotfiles/current.json", "v2/settings.json"}, {"folder/settings.json", "../dotfiles/current.json"}},
       "dotfiles/v2/settings.json", true},
      {"a link to a file not made yet", {{"folder/settings.json", "../dotfiles/new.json"}}, "dotfiles/new.json", true},
      {"a link to itself", {{"folder/settings.json", "settings.json"}}, "folder/settings.json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::TemporaryFolders folders;
    const fs::path root = folders.root();
    fs::create_directories(root / "folder");
    fs::create_directories(root / "dotfiles" / "v2");
    // "@" stands for the temporary root, known only at run time: "@/dotfiles/settings.json"
    // becomes root/dotfiles/settings.json. substr(2) drops the slash too, since joining an
    // absolute path would discard root. Other targets stay as they are, relative to the link's own
    // folder.
    for (const auto& [link, target] : c.links)
      fs::create_symlink(target[0] == '@' ? (root / target.substr(2)).string() : target, root / link);

    std::string error;
    ASSERT_TRUE(writeFileAtomically(root / "folder" / "settings.json", "new", &error)) << error;
    EXPECT_EQ(fs::is_symlink(root / "folder" / "settings.json"), c.linkStays);
    // symlink_status does not follow links, so this holds only if the bytes are in a regular file
    // at that very place.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root / c.written)));
    EXPECT_EQ(readWholeFile(root / c.written).bytes, "new");
    // Searches the whole tree, because a temporary could be left beside the link as well as beside
    // the file it leads to. Each match adds 1.
    size_t temporaries = 0;
    for (auto& entry : fs::recursive_directory_iterator(root))
      temporaries += entry.path().filename().string().find(".tmp-") != std::string::npos;
    EXPECT_EQ(temporaries, 0u);
  }
}

// A link whose folder is missing: made only within the folder we write in,
// so a link to a disk not mounted never makes folders elsewhere.
TEST(FileIOTest, AFolderALinkLeadsToIsMadeOnlyWithinTheOwnFolder) {
  struct Case {
    const char* name;
    std::string target;  // of data/sessions.json, "@" for the root; none: no link
    std::string written;  // the file that holds the bytes; none: the write fails
    std::string notMade;  // a folder that must not exist afterwards
  } cases[] = {
      {"no link, its folder missing", "", "data/sessions.json", ""},
      {"a link to an existing folder elsewhere", "@/dotfiles/sessions.json", "dotfiles/sessions.json", ""},
      {"a link to a missing folder elsewhere", "@/nonexistent/dir/sessions.json", "", "nonexistent"},
      {"a relative link to a missing folder elsewhere", "../nonexistent/sessions.json", "", "nonexistent"},
      {"a link to a missing folder within", "history/sessions.json", "data/history/sessions.json", ""},
      // Within by its name, elsewhere in truth: data/out is a link to outside/.
      {"a link through a linked folder to a missing one", "out/missing/sessions.json", "", "outside/missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::TemporaryFolders folders;
    const fs::path root = folders.root();
    fs::create_directories(root / "dotfiles");
    fs::create_directories(root / "outside");
    const fs::path path = root / "data" / "sessions.json";
    // Without a link even data/ is left out, so that case shows the write making its own folder.
    if (!c.target.empty()) {
      fs::create_directories(root / "data");
      // Resolved by name alone, out/missing lies within data/; followed on disk it is
      // outside/missing, which must not appear.
      fs::create_directory_symlink(root / "outside", root / "data" / "out");
      fs::create_symlink(c.target[0] == '@' ? (root / c.target.substr(2)).string() : c.target, path);
    }

    std::string error;
    // An empty written means the write has to fail, and the branches below check either the bytes
    // or the reason.
    EXPECT_EQ(writeFileAtomically(path, "new", &error), !c.written.empty()) << error;
    if (!c.written.empty()) {
      EXPECT_EQ(readWholeFile(root / c.written).bytes, "new");
    } else {
      EXPECT_NE(error.find("folder does not exist"), std::string::npos) << error;
      // A refused write leaves the link in place, so it works again once the folder it leads to is
      // back.
      EXPECT_TRUE(fs::is_symlink(path));
    }
    if (!c.notMade.empty()) {
      EXPECT_FALSE(fs::exists(root / c.notMade));
    }
  }
}

TEST(FileIOTest, KeepingALinkedFileAsideMovesTheFileAndLeavesTheLink) {
  sim::TemporaryFolders folders;
  const fs::path root = folders.root();
  ASSERT_TRUE(writeFileAtomically(root / "dotfiles" / "sessions.json", "garbage"));
  fs::create_directories(root / "folder");
  // A relative target counts from the folder of the link, so this leads to
  // root/dotfiles/sessions.json.
  fs::create_symlink("../dotfiles/sessions.json", root / "folder" / "sessions.json");
  auto aside = keepAside(root / "folder" / "sessions.json", std::chrono::system_clock::from_time_t(1'798'761'600));
  ASSERT_TRUE(aside);
  // Paths are compared part by part without resolving "..", so the result must be the link's
  // folder joined with its target, not a tidied form of it.
  EXPECT_EQ(*aside, root / "folder" / ".." / "dotfiles" / "sessions.json.unreadable-2027-01-01T00-00-00Z");
  EXPECT_EQ(readWholeFile(*aside).bytes, "garbage");
  EXPECT_TRUE(fs::is_symlink(root / "folder" / "sessions.json"));
  // The link now leads to nothing, which reads as missing, and a later write through it can make
  // the file anew.
  EXPECT_EQ(readWholeFile(root / "folder" / "sessions.json").status, ReadStatus::missing);
}

TEST(FileIOTest, OnlyStaleTemporariesOfTheAtomicWriteAreRemoved) {
  sim::TemporaryFolders folders;
  const auto before = std::chrono::system_clock::from_time_t(1'798'761'600);
  // Names that go have a leading dot, the file's name, ".tmp-" and a hexadecimal suffix such as
  // 3fa9 or 0; "xyz" and an empty suffix do not match. The age test is strict: a file modified
  // exactly at the cutoff stays. The two flags are the outcomes with and without the limit to
  // sessions.json.
  struct Case {
    std::string name;
    WallTime modified;
    bool removedForAnyFile;
    bool removedForSessions;
  } cases[] = {
      {".sessions.json.tmp-3fa9", before - std::chrono::seconds(1), true, true},
      {".defaults.json.tmp-0", before - std::chrono::hours(24), true, false},
      {".sessions.json.tmp-3fb0", before, false, false},  // not older
      {".sessions.json.tmp-xyz", before - std::chrono::hours(1), false, false},
      {".sessions.json.tmp-", before - std::chrono::hours(1), false, false},
      {"sessions.json.tmp-3fa9", before - std::chrono::hours(1), false, false},
      {".sessions.json", before - std::chrono::hours(1), false, false},
      {"sessions.json", before - std::chrono::hours(1), false, false},
  };
  for (bool onlySessions : {false, true}) {
    SCOPED_TRACE(onlySessions ? "for sessions.json" : "for any file");
    // Each run writes the full set again, since the run before has removed some of it.
    for (const auto& c : cases) {
      ASSERT_TRUE(writeFileAtomically(folders.root() / c.name, "x"));
      // The time is set after the write, which would otherwise stamp the file with the present.
      // last_write_time works in file_clock, so the system time is converted first.
      fs::last_write_time(folders.root() / c.name, std::chrono::file_clock::from_sys(c.modified));
    }
    // Its name fits the pattern, so only its being a folder can save it. On the second run it
    // already exists and this does nothing.
    fs::create_directory(folders.root() / ".folder.json.tmp-1");
    removeStaleTemporaryFiles(folders.root(), onlySessions ? "sessions.json" : "", before);
    for (const auto& c : cases)
      EXPECT_EQ(fs::exists(folders.root() / c.name), !(onlySessions ? c.removedForSessions : c.removedForAnyFile))
          << c.name;
    EXPECT_TRUE(fs::exists(folders.root() / ".folder.json.tmp-1")) << "folders are never removed";
  }
}

TEST(FileIOTest, TheProcessStartedBeforeItsTestsRan) {
  const auto start = processStartTime();
  EXPECT_LE(start, std::chrono::system_clock::now());
  // A day is a loose lower limit: it catches a start time counted from the wrong origin, such as
  // boot or the epoch, without depending on how fast the tests run.
  EXPECT_GT(start, std::chrono::system_clock::now() - std::chrono::hours(24));
}

}  // namespace
}  // namespace vk
