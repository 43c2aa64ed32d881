#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/DiskWriteQueue.h"
#include "platform/FileIO.h"
#include "platform/sim/SimDesktop.h"
#include "support/LogCapture.h"

namespace vk::testing {

// 2026-01-31T08:15:00Z
inline WallTime storeTestNow() { return std::chrono::system_clock::from_time_t(1'769'847'300); }

// 00000000-0000-4000-8000-<n, twelve digits>
inline std::string testUuid(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

// A desktop with its shared write queue, a folder for the stores and the log
// recorded; the wall clock stands at storeTestNow().
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() { desktop.time->setWallTime(storeTestNow()); }

  std::filesystem::path folder() const { return desktop.folders->applicationSupport(); }

  std::string readFile(const std::string& name) const { return readWholeFile(folder() / name).bytes; }
  bool fileExists(const std::string& name) const { return std::filesystem::exists(folder() / name); }
  void writeFile(const std::string& name, const std::string& bytes) const {
    ASSERT_TRUE(writeFileAtomically(folder() / name, bytes));
  }
  // Files renamed aside as "<name>.unreadable-<time>".
  std::vector<std::string> keptAside(const std::string& name) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder(), ec)) {
      const std::string file = entry.path().filename().string();
      if (file.rfind(name + ".unreadable-", 0) == 0) out.push_back(file);
    }
    return out;
  }
  // The debounce has passed: every pending save has run.
  void letSavesRun() { desktop.time->advance(0.15); }

  // A file of tests/textprocessing/golden/, without the final line break an editor may add.
  static std::string golden(const std::string& name) {
    std::string bytes = readWholeFile(std::filesystem::path(VK_SOURCE_DIR) / "tests" / "textprocessing" / "golden" / name).bytes;
    if (!bytes.empty() && bytes.back() == '\n') bytes.pop_back();
    return bytes;
  }

  sim::SimDesktop desktop;
  LogCapture logs{desktop};
  std::shared_ptr<DiskWriteQueue> queue = DiskWriteQueue::create(*desktop.time);
};

}  // namespace vk::testing
