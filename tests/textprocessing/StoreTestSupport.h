/*
 * Gives the store tests a simulated desktop, a write queue driven by its clock, captured logs and
 * a set of fixed records. A test builds stores over folder() and queue, changes them, then moves
 * the clock with letSavesRun() so that pending saves reach the disk. The file helpers take names
 * relative to folder(), so tests can plant files before a store is made and inspect them
 * afterwards. Time stands still unless a test advances it.
 */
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
#include "textprocessing/AppProfileStore.h"
#include "textprocessing/SessionStore.h"
#include "textprocessing/SnippetStore.h"
#include "textprocessing/VocabularyStore.h"

namespace vk::testing {

// 2026-01-31T08:15:00Z
inline WallTime storeTestNow() { return std::chrono::system_clock::from_time_t(1'769'847'300); }

// 00000000-0000-4000-8000-<n, twelve digits>
inline std::string testUuid(int n) {
  // The text is 36 characters, 24 of prefix and 12 digits, plus the terminator, so 40 bytes
  // suffice. For n = 7 it ends in 000000000007. A negative n would put a minus sign among the
  // digits.
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

// The records of the files in tests/textprocessing/golden/.
inline std::vector<VocabularyTerm> goldenVocabulary() {
  // One term with its optional parts empty and one with them filled; the 1 and 2 in the second
  // term's map add up to its 3.
  return {
      VocabularyTerm{"Vantrel Kesto", 0, std::nullopt, VocabularyTerm::Source::manual, {}},
      VocabularyTerm{"Kubernetes", 3, storeTestNow(), VocabularyTerm::Source::learned,
                     {{"com.apple.mail", 1}, {"org.gnome.Terminal", 2}}},
  };
}

inline std::vector<AppProfile> goldenProfiles() {
  // The second profile has empty lists and no last value, to cover the sparse form beside the full
  // one.
  return {
      {"6F9619FF-8B86-D011-B42D-00C04FC964FF", "Mail", {"com.apple.mail", "org.gnome.Evolution"}, {"Kesto", "Vantrel"},
       "email"},
      {"00000000-0000-4000-8000-000000000002", "Terminal", {}, {}, std::nullopt},
  };
}

inline std::vector<SessionRecord> goldenSessions() {
  // Sets the optional fields too, including a non-ASCII arrow and a negative number.
  SessionRecord full;
  full.id = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  full.timestamp = storeTestNow();
  full.pastedText = "Ship the Kesto build.";
  full.engine = "dual";
  full.targetBundleID = "com.apple.mail";
  full.mergeSubstitutions = {"kesto → Kesto"};
  full.corrections = {{"build", "built", false}};
  full.primaryTextRaw = "ship the kesto build";
  full.classicTextRaw = "Ship the Kesto build.";
  full.selectedSource = "classic";
  full.decisionReason = "low_confidence_classic_better";
  full.decisionFeatures = DualDecisionFeatures{0.82, 1.0, 1.25, 0.5, 0.41, 0.625, 8, 1.25, -2, false, true, true};
  full.decisionScoreClassic = 0.7311;

  // Only the first four fields are set; the rest stay at their defaults.
  SessionRecord minimal;
  minimal.id = "00000000-0000-4000-8000-000000000002";
  // 2701 s is 45 minutes and 1 second, giving 09:00:01Z.
  minimal.timestamp = storeTestNow() + std::chrono::seconds(2701);
  minimal.pastedText = "hello";
  minimal.engine = "parakeetTDT";
  return {full, minimal};
}

inline std::vector<VoiceSnippet> goldenSnippets() {
  // Line break, quotes and non-ASCII characters exercise JSON escaping and UTF-8.
  return {
      {"6F9619FF-8B86-D011-B42D-00C04FC964FF", "my address", "12 Harbour Lane\nKesto"},
      {"00000000-0000-4000-8000-000000000002", "sign off", "— Vantrel \"K\" ✓"},
  };
}

// A desktop with its shared write queue, a folder for the stores and the log
// recorded; the wall clock stands at storeTestNow().
class StoreTest : public ::testing::Test {
 public:
  StoreTest() { desktop.time->setWallTime(storeTestNow()); }

  std::filesystem::path folder() const { return desktop.folders->applicationSupport(); }

  std::string readFile(const std::string& name) const { return readWholeFile(folder() / name).bytes; }
  bool fileExists(const std::string& name) const { return std::filesystem::exists(folder() / name); }
  // ASSERT_TRUE needs a void function and leaves only this helper, so a test carries on after a
  // failed write.
  void writeFile(const std::string& name, const std::string& bytes) const {
    ASSERT_TRUE(writeFileAtomically(folder() / name, bytes));
  }
  // Files renamed aside as "<name>.unreadable-<time>".
  std::vector<std::string> keptAside(const std::string& name) const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code a missing folder gives an empty list instead of an exception.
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
    // Removes one line break at most.
    if (!bytes.empty() && bytes.back() == '\n') bytes.pop_back();
    return bytes;
  }

  // Declared first because logs and queue are built from it; it is also destroyed last, after
  // both.
  sim::SimDesktop desktop;
  LogCapture logs{desktop};
  std::shared_ptr<DiskWriteQueue> queue = DiskWriteQueue::create(*desktop.time);
};

}  // namespace vk::testing
