/*
 * Checks the dictation history through the store and its file, sessions.json. A test usually
 * changes one store, flushes it, then builds a second store over the same folder, so what it
 * compares has been through the file and not just memory. The cases cover the cap of fifty,
 * corrections, replacement, clearing and numbers that JSON cannot hold.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "StoreTestSupport.h"
#include "textprocessing/SessionStore.h"

namespace vk {
namespace {

using testing::storeTestNow;
using testing::testUuid;

class SessionStoreTest : public testing::StoreTest {
 protected:
  // Each call gives a separate store over the same folder and queue, so a later one sees only what
  // an earlier one has written.
  SessionStore makeStore() { return SessionStore(folder(), queue, desktop.time); }
};

// The number sets the id, the text and a time n seconds after the test clock's start. Whole
// seconds matter: the file drops fractions, and a record with one would not compare equal after
// being read back.
SessionRecord record(int n) {
  SessionRecord r;
  r.id = testUuid(n);
  r.timestamp = storeTestNow() + std::chrono::seconds(n);
  r.pastedText = "dictation " + std::to_string(n);
  r.engine = "dual";
  return r;
}

TEST_F(SessionStoreTest, DatesAreWrittenInUtcWithWholeSeconds) {
  auto store = makeStore();
  SessionRecord r = record(1);
  // 999 ms shows that the fraction is cut off and not rounded, since rounding would give 08:15:01.
  r.timestamp = storeTestNow() + std::chrono::milliseconds(999);
  store.add(r);
  store.flush();
  EXPECT_NE(readFile("sessions.json").find(R"("timestamp":"2026-01-31T08:15:00Z")"), std::string::npos);
}

TEST_F(SessionStoreTest, AdditionKeepsTheNewestFifty) {
  struct Case {
    int added;
    // Number of the oldest record left: after 60 additions records 11 to 60 remain, which is 60 -
    // 11 + 1 = 50.
    int firstKept;
  } cases[] = {{1, 1}, {50, 1}, {51, 2}, {60, 11}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.added);
    auto store = makeStore();
    // The cases share one folder, so the records of the case before must go first.
    store.clearAll();
    for (int n = 1; n <= c.added; ++n) store.add(record(n));
    store.flush();
    const auto stored = makeStore().sessions();
    ASSERT_EQ(stored.size(), static_cast<size_t>(c.added - c.firstKept + 1));
    EXPECT_EQ(stored.front(), record(c.firstKept));
    EXPECT_EQ(stored.back(), record(c.added));
  }
}

TEST_F(SessionStoreTest, AFileOverTheCapLoadsWholeUntilTheNextAddition) {
  nlohmann::json records = nlohmann::json::array();
  // Five over the cap. Loading keeps all 55; adding number 56 then trims to the newest fifty, 7 to
  // 56, so the first id left is that of record 7.
  for (int n = 1; n <= 55; ++n)
    records.push_back({{"id", testUuid(n)}, {"timestamp", "2026-01-31T08:15:00Z"}, {"pastedText", "p"},
                       {"engine", "dual"}, {"mergeSubstitutions", nlohmann::json::array()},
                       {"corrections", nlohmann::json::array()}});
  writeFile("sessions.json", records.dump());
  auto store = makeStore();
  EXPECT_EQ(store.sessions().size(), 55u);
  store.add(record(56));
  EXPECT_EQ(store.sessions().size(), 50u);
  EXPECT_EQ(store.sessions().front().id, testUuid(7));
}

TEST_F(SessionStoreTest, CorrectionsReplaceThoseOfTheNewestRecord) {
  auto store = makeStore();
  store.add(record(1));
  store.add(record(2));
  store.attachCorrections({{"teh", "the", false}});
  // The second call replaces the list and does not append to it, so "teh" is gone, and record 1 is
  // never touched.
  store.attachCorrections({{"kesto", "Kesto", true}});
  store.flush();
  const auto stored = makeStore().sessions();
  EXPECT_TRUE(stored[0].corrections.empty());
  EXPECT_EQ(stored[1].corrections, (std::vector<CorrectionRecord>{{"kesto", "Kesto", true}}));
}

// A dictation whose words came in after it was pasted gets them in its own
// record: the same place in the history, the corrections it had.
TEST_F(SessionStoreTest, AReplacedRecordKeepsItsPlaceAndCorrections) {
  struct Case {
    const char* name;
    // Number of the record whose id is replaced; 3 matches neither stored record and so is added
    // at the end.
    int replaced;
    std::vector<std::string> texts;
  } cases[] = {
      {"the older record", 1, {"the whole dictation", "dictation 2"}},
      {"the newest record", 2, {"dictation 1", "the whole dictation"}},
      {"a record not in the history", 3, {"dictation 1", "dictation 2", "the whole dictation"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = makeStore();
    store.clearAll();
    store.add(record(1));
    store.attachCorrections({{"teh", "the", false}});
    store.add(record(2));
    store.attachCorrections({{"kesto", "Kesto", true}});
    // Has the id of the stored record but no corrections of its own, so those expected below can
    // only come from the record it replaces.
    SessionRecord longer = record(c.replaced);
    longer.pastedText = "the whole dictation";
    store.replace(longer);
    store.flush();
    const auto stored = makeStore().sessions();
    std::vector<std::string> texts;
    for (const auto& r : stored) texts.push_back(r.pastedText);
    EXPECT_EQ(texts, c.texts);
    // Checked in all three cases: replacing either record, or adding a third, must leave both
    // lists of corrections where they were.
    EXPECT_EQ(stored[0].corrections, (std::vector<CorrectionRecord>{{"teh", "the", false}}));
    EXPECT_EQ(stored[1].corrections, (std::vector<CorrectionRecord>{{"kesto", "Kesto", true}}));
    if (stored.size() > 2) {
      EXPECT_TRUE(stored[2].corrections.empty());
    }
  }
}

TEST_F(SessionStoreTest, CorrectionsWithoutHistoryWriteNothing) {
  auto store = makeStore();
  store.attachCorrections({{"teh", "the", false}});
  // Gives a pending save the chance to run; without it, the count of zero would prove nothing.
  letSavesRun();
  EXPECT_EQ(queue->completedWriteCount(store.persistKey()), 0);
  EXPECT_FALSE(fileExists("sessions.json"));
}

TEST_F(SessionStoreTest, ClearingThenTerminatingLeavesAnEmptyArray) {
  auto store = makeStore();
  store.add(record(1));
  // Lets the save of the record run first, so that clearing has to overwrite a file that already
  // holds one.
  letSavesRun();
  store.clearAll();
  store.flush();
  EXPECT_EQ(readFile("sessions.json"), "[]");
}

// A number with no JSON form must not cost the history: required numbers are
// saved as 0, optional ones left out.
TEST_F(SessionStoreTest, NonFiniteNumbersDoNotStopTheHistoryFromBeingSaved) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  auto store = makeStore();
  store.add(record(1));
  SessionRecord broken = record(2);
  // The first four numbers and the eighth are required and come back as 0; the fifth and sixth are
  // optional and come back empty. The finite 3 and 1 must pass through unchanged.
  broken.decisionFeatures = DualDecisionFeatures{nan, inf, -inf, nan, nan, inf, 3, nan, 1, true, false, false};
  broken.decisionScoreClassic = nan;
  store.add(broken);
  store.flush();

  const auto stored = makeStore().sessions();
  ASSERT_EQ(stored.size(), 2u);
  // The record beside the broken one must come back whole.
  EXPECT_EQ(stored[0], record(1));
  EXPECT_EQ(stored[1].decisionFeatures, (DualDecisionFeatures{0, 0, 0, 0, {}, {}, 3, 0, 1, true, false, false}));
  EXPECT_EQ(stored[1].decisionScoreClassic, std::nullopt);
  // Optional numbers are left out with their keys, not written as null.
  EXPECT_EQ(readFile("sessions.json").find("null"), std::string::npos);
}

}  // namespace
}  // namespace vk
