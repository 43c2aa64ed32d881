/*
 * Pins the wording of the menu's texts by calling the menu_text functions directly, with no menu,
 * timer or desktop behind them. Most tests walk a table of inputs and exact expected strings, and
 * stream the input into the failure message where the strings alone would not identify the case.
 * The time-dependent tests take their "now" from localNoon and pass it in, so results don't hinge
 * on when the suite runs.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "menubar/MenuText.h"

namespace vk {
namespace {

using namespace std::chrono_literals;

// Up to 20 characters are shown whole; beyond that, an ellipsis and the last 20. The 21 of
// "twenty-one characters" lose just the "t". Outer whitespace is trimmed first, and a text with
// nothing left gives an empty title without the leading space.
TEST(MenuText, ListeningTitleShowsTheTailOfLongTexts) {
  const struct {
    std::string live, title;
  } cases[] = {
      {"hello world", " hello world"},
      {"exactly twenty chars", " exactly twenty chars"},
      {"exactly twenty-one c", " exactly twenty-one c"},
      {"twenty-one characters", " …wenty-one characters"},
      {"first line\nsecond line and more", " …second line and more"},
      {"  padded  \n", " padded"},
      {" \n \n ", ""},
      {"", ""},
      // Characters are what a reader counts: an accented letter is one.
      {"cafe\xCC\x81 cafe\xCC\x81 cafe\xCC\x81 cafe\xCC\x81 ab", " …fe\xCC\x81 cafe\xCC\x81 cafe\xCC\x81 cafe\xCC\x81 ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(menu_text::listeningTitle(c.live), c.title) << c.live;
}

// The starting text is not a frame, but the target is the last one, so equal texts give no frames.
// From "abcd" to "abxy", two frames erase down to "ab" and two type "x" and "y". A letter and its
// combining accent are erased or typed together.
TEST(MenuText, TypewriterErasesToTheSharedStartThenTypes) {
  const struct {
    std::string from, to;
    std::vector<std::string> frames;
  } cases[] = {
      {"same", "same", {}},
      {"", "abc", {"a", "ab", "abc"}},
      {"abc", "", {"ab", "a", ""}},
      {"abcd", "abxy", {"abc", "ab", "abx", "abxy"}},
      {"ab", "abcd", {"abc", "abcd"}},
      {"abcd", "ab", {"abc", "ab"}},
      {"e\xCC\x81x", "e\xCC\x81y", {"e\xCC\x81", "e\xCC\x81y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(menu_text::typewriterFrames(c.from, c.to), c.frames) << c.from << " -> " << c.to;
}

TEST(MenuText, WarmupChangeErasesBackToTheSharedWord) {
  const auto frames = menu_text::typewriterFrames("Local AI warming…", "Local AI loading…");
  // Both texts share the nine characters "Local AI ", space included. Erasing the other eight
  // gives frames 0 to 7, typing eight new ones gives 8 to 15. The size is asserted because the
  // indexing below needs it.
  ASSERT_EQ(frames.size(), 16u);
  EXPECT_EQ(frames.front(), "Local AI warming");
  EXPECT_EQ(frames[7], "Local AI ");
  EXPECT_EQ(frames[8], "Local AI l");
  EXPECT_EQ(frames.back(), "Local AI loading…");
}

// Noon, so that a day back is yesterday in every time zone the machine may use.
WallTime localNoon() {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  local.tm_hour = 12;
  local.tm_min = 0;
  local.tm_sec = 0;
  // Lets mktime work out whether summer time applies at noon; the flag localtime_r filled in
  // belongs to the current hour.
  local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&local));
}

// Ages round down to whole units, and a time in the future counts as "Just now". Below 24 hours
// the age wins over the calendar: 86399s before noon is already the previous day, yet reads "23h
// ago".
TEST(MenuText, RelativeTimestamps) {
  const WallTime now = localNoon();
  const struct {
    std::chrono::seconds ago;
    std::string text;
  } cases[] = {
      {-30s, "Just now"},      {0s, "Just now"},       {59s, "Just now"},     {60s, "1m ago"},
      {3599s, "59m ago"},      {3600s, "1h ago"},      {86399s, "23h ago"},   {86400s, "Yesterday"},
      {3 * 86400s, "3d ago"},  {604799s, "6d ago"},
  };
  for (const auto& c : cases) EXPECT_EQ(menu_text::relativeTimestamp(now - c.ago, now), c.text) << c.ago.count();

  // A week or more is a short date, not an age.
  const std::string weekAgo = menu_text::relativeTimestamp(now - 604800s, now);
  EXPECT_EQ(weekAgo.find("ago"), std::string::npos) << weekAgo;
  EXPECT_FALSE(weekAgo.empty());
}

TEST(MenuText, RecentEntriesAreTheNewestFiveNewestFirst) {
  const WallTime now = localNoon();
  std::vector<SessionRecord> sessions;
  for (int i = 0; i < 7; ++i) {
    SessionRecord record;
    record.pastedText = "dictation " + std::to_string(i);
    // Oldest first: entry 0 is seven minutes old and entry 6 one minute, so entries 0 and 1 must
    // drop out.
    record.timestamp = now - std::chrono::minutes(7 - i);
    sessions.push_back(record);
  }
  // A blank text gets a placeholder title and a line break becomes a space, while the third field
  // keeps the text unchanged.
  sessions[6].pastedText = "\n\n";
  sessions[5].pastedText = "two\nlines ";

  const auto entries = menu_text::recentDictationEntries(sessions, now);
  const std::vector<RecentDictationMenuEntry> expected = {
      {"(Empty dictation)", "1m ago", "\n\n"},
      {"two lines", "2m ago", "two\nlines "},
      {"dictation 4", "3m ago", "dictation 4"},
      {"dictation 3", "4m ago", "dictation 3"},
      {"dictation 2", "5m ago", "dictation 2"},
  };
  EXPECT_EQ(entries, expected);
  EXPECT_TRUE(menu_text::recentDictationEntries({}, now).empty());
}

TEST(MenuText, EditorTitlesCountWhatIsStored) {
  auto terms = [](int manual, int learned) {
    std::vector<VocabularyTerm> list;
    for (int i = 0; i < manual + learned; ++i) {
      VocabularyTerm term;
      term.text = "term" + std::to_string(i);
      term.source = i < manual ? VocabularyTerm::Source::manual : VocabularyTerm::Source::learned;
      list.push_back(term);
    }
    return list;
  };
  const struct {
    int manual, learned;
    std::string title;
  } vocabulary[] = {
      {0, 0, "Edit Vocabulary..."},
      {3, 0, "Edit Vocabulary (3 terms)..."},
      {3, 2, "Edit Vocabulary (3 manual, 2 learned)..."},
      {0, 4, "Edit Vocabulary (0 manual, 4 learned)..."},
  };
  // One learned term is enough to switch the title from a plain total to the split form, which
  // then names the manual count even when it is 0.
  for (const auto& c : vocabulary) EXPECT_EQ(menu_text::vocabularyTitle(terms(c.manual, c.learned)), c.title);

  EXPECT_EQ(menu_text::snippetsTitle(0), "Edit Snippets...");
  EXPECT_EQ(menu_text::snippetsTitle(1), "Edit Snippets (1)...");
  EXPECT_EQ(menu_text::snippetsTitle(12), "Edit Snippets (12)...");
}

TEST(MenuText, BluetoothNoteFollowsTheDefaultDevices) {
  const struct {
    bool sounds, input, output;
    std::optional<std::string> start;
  } cases[] = {
      {false, true, true, std::nullopt},
      {true, false, false, std::nullopt},
      {true, true, true, "Bluetooth audio detected."},
      {true, true, false, "Bluetooth microphone detected."},
      {true, false, true, "Bluetooth speakers or headphones detected."},
  };
  for (const auto& c : cases) {
    const auto note = menu_text::bluetoothNote(c.sounds, c.input, c.output);
    // Asserted, so that c.start is known to hold a value when it is dereferenced below.
    ASSERT_EQ(note.has_value(), c.start.has_value());
    if (note) {
      // Searching backwards from position 0 can match only at the start, so this checks the prefix
      // and leaves the rest of the note free.
      EXPECT_EQ(note->rfind(*c.start, 0), 0u) << *note;
    }
  }
}

}  // namespace
}  // namespace vk
