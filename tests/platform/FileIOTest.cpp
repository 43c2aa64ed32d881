#include <gtest/gtest.h>

#include "platform/FileIO.h"
#include "platform/sim/SimDesktop.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

size_t filesIn(const fs::path& folder) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(folder)) ++n;
  return n;
}

TEST(FileIOTest, WriteCreatesFolderAndReplacesWholeFile) {
  sim::TemporaryFolders folders;
  auto path = folders.root() / "a" / "b" / "store.json";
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
  interrupt.beforeRename = [&](const fs::path& temporary) {
    seenTemporary = temporary;
    return false;
  };
  std::string error;
  EXPECT_FALSE(writeFileAtomically(path, "[new and longer]", &error, interrupt));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(readWholeFile(path).bytes, "[old]");
  EXPECT_EQ(seenTemporary.parent_path(), path.parent_path()) << "temporary lives beside the target";
  EXPECT_FALSE(fs::exists(seenTemporary));
}

TEST(FileIOTest, WriteIntoUnwritablePlaceFailsWithReason) {
  sim::TemporaryFolders folders;
  auto blocker = folders.root() / "file";
  ASSERT_TRUE(writeFileAtomically(blocker, "x"));
  std::string error;
  EXPECT_FALSE(writeFileAtomically(blocker / "inside.json", "y", &error));
  EXPECT_FALSE(error.empty());
}

TEST(FileIOTest, ReadTellsMissingFromUnreadable) {
  sim::TemporaryFolders folders;
  EXPECT_EQ(readWholeFile(folders.root() / "nope").status, ReadStatus::missing);
  fs::create_directories(folders.root() / "dir");
  EXPECT_EQ(readWholeFile(folders.root() / "dir").status, ReadStatus::unreadable);
}

TEST(FileIOTest, KeepAsideRenamesWithTimeAndNeverClobbers) {
  sim::TemporaryFolders folders;
  auto path = folders.root() / "vocabulary_v2.json";
  auto when = std::chrono::system_clock::from_time_t(1'798'761'600);
  ASSERT_TRUE(writeFileAtomically(path, "garbage 1"));
  auto first = keepAside(path, when);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->filename().string(), "vocabulary_v2.json.unreadable-2027-01-01T00-00-00Z");
  ASSERT_TRUE(writeFileAtomically(path, "garbage 2"));
  auto second = keepAside(path, when);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(readWholeFile(*first).bytes, "garbage 1");
  EXPECT_EQ(readWholeFile(*second).bytes, "garbage 2");
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace vk
