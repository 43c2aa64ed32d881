/*
 * Drives the system backend on the simulated desktop and compares what it returns with what the
 * keyboard, the pasteboard and the focused field ended up with. Typed text is cut into chunks, and
 * each chunk becomes one press, with a time stamp stored in the defaults beforehand. A paste is
 * offered to the target while the user's clipboard is kept. A snapshot reads the focused element
 * and carries handlers that later check its focus or write to it. The clock is simulated, so times
 * can be compared exactly or to the millisecond.
 */
#include <gtest/gtest.h>

#include <climits>

#include "InserterHarness.h"

namespace vk {
namespace {

using sim::SimKeyboard;
using testsupport::InserterHarness;

// 2027-01-01T00:00:00Z, where the simulated wall clock starts, in seconds
// since 2001-01-01T00:00:00Z.
constexpr double simStartSince2001 = 820454400.0;

double stamp(const InserterHarness& h) { return h.desktop.defaults->doubleValue(syntheticKeySuppressionUntilKey); }

// Sizes are in UTF-16 units, not bytes or characters, so an emoji beyond U+FFFF counts as two.
std::vector<size_t> chunkSizes(const std::string& text) {
  std::vector<size_t> sizes;
  for (const auto& chunk : SystemTextInserterBackend::typingChunks(unicode::toUtf16(text))) sizes.push_back(chunk.size());
  return sizes;
}

TEST(SystemTextInserterBackendTest, EveryKeystrokeIsStampedBeforeItIsPosted) {
  InserterHarness h;
  h.front(InserterHarness::editorPID, "com.example.editor");
  std::vector<double> seen;
  // Read inside the press hook, the stamp is the one stored at the moment of posting; read after
  // the call, it would say nothing about the order.
  h.desktop.keyboard->onPress = [&](const SimKeyboard::Press&) { seen.push_back(stamp(h)); };

  EXPECT_TRUE(h.backend->postKeyStroke(keyCode::returnKey, keyFlag::none));
  h.desktop.time->advance(1);
  EXPECT_EQ(h.backend->typeText(std::string(45, 'x')), std::string(45, 'x'));
  h.desktop.time->advance(1);
  EXPECT_TRUE(h.backend->postKeyStroke(keyCode::leftArrow, keyFlag::shift));
  EXPECT_TRUE(h.backend->postKeyStroke(keyCode::leftArrow, keyFlag::shift));

  // Each stamp lies 0.35 s past the time of its press. Six presses are expected: Return at 0 s,
  // three chunks (20, 20 and 5) for the 45 letters at 1 s, and two arrows at 2 s.
  const double start = simStartSince2001 + 0.35;
  const std::vector<double> expected = {start, start + 1, start + 1, start + 1, start + 2, start + 2};
  ASSERT_EQ(seen.size(), expected.size());
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_NEAR(seen[i], expected[i], 1e-6) << "press " << i;
}

TEST(SystemTextInserterBackendTest, TheStampOnlyMovesForward) {
  InserterHarness h;
  // The stored stamp is already 10 s ahead, while a new press asks for 0.35 s. Writing the smaller
  // value would cut short a period that is still running.
  h.desktop.defaults->set(syntheticKeySuppressionUntilKey, simStartSince2001 + 10);
  EXPECT_TRUE(h.backend->postKeyStroke(keyCode::returnKey, keyFlag::none));
  EXPECT_EQ(stamp(h), simStartSince2001 + 10);
}

TEST(SystemTextInserterBackendTest, AKeystrokeThatCannotBeMadeIsNeitherStampedNorPosted) {
  InserterHarness h;
  // Typed text travels on key code a, so refusing that code stops typeText as well as the plain
  // strokes.
  h.desktop.keyboard->refusedKeyCodes = {keyCode::returnKey, keyCode::a, keyCode::leftArrow};
  EXPECT_FALSE(h.backend->postKeyStroke(keyCode::returnKey, keyFlag::none));
  EXPECT_EQ(h.backend->typeText("hello"), "");
  EXPECT_TRUE(h.desktop.keyboard->presses.empty());
  // A stamp written before the press is known to be possible would stay behind with no key to go
  // with it.
  EXPECT_FALSE(h.desktop.defaults->hasStoredValue(syntheticKeySuppressionUntilKey));
}

TEST(SystemTextInserterBackendTest, PressesCarryExactlyTheirOwnFlags) {
  InserterHarness h;
  EXPECT_TRUE(h.backend->postKeyStroke(keyCode::v, keyFlag::command));
  // Typed right after a stroke with command, the text must not inherit that flag.
  EXPECT_EQ(h.backend->typeText("hi"), "hi");
  EXPECT_TRUE(h.backend->postKeyStroke(keyCode::leftArrow, keyFlag::shift));
  const auto& p = h.desktop.keyboard->presses;
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(std::make_pair(p[0].keyCode, p[0].flags), std::make_pair(keyCode::v, keyFlag::command));
  EXPECT_EQ(std::make_pair(p[1].keyCode, p[1].flags), std::make_pair(keyCode::a, keyFlag::none));
  EXPECT_EQ(p[1].text, u"hi");
  EXPECT_EQ(std::make_pair(p[2].keyCode, p[2].flags), std::make_pair(keyCode::leftArrow, keyFlag::shift));
}

TEST(SystemTextInserterBackendTest, TypedTextIsCutIntoChunksOfTwentyUnits) {
  const std::string emoji = "\U0001F600";  // two UTF-16 units
  struct Case {
    const char* name;
    std::string text;
    std::vector<size_t> sizes;
  };
  // A cut falls after 20 units unless it would part a surrogate pair. 19 letters, an emoji and
  // five letters make 26 units: the pair would sit on units 20 and 21, so the first chunk ends at
  // 19 and the next takes 7. Eleven emoji are 22 units and split into 20 and 2.
  const Case cases[] = {
      {"empty", "", {}},
      {"exactly one chunk", std::string(20, 'a'), {20}},
      {"forty-five units", std::string(45, 'a'), {20, 20, 5}},
      {"a pair on units 20 and 21 opens the next chunk", std::string(19, 'a') + emoji + "bbbbb", {19, 7}},
      {"a pair on units 19 and 20 fits", std::string(18, 'a') + emoji + "b", {20, 1}},
      {"a combining mark may be cut from its letter", std::string(20, 'e') + "\u0301", {20, 1}},
      {"nothing but pairs", emoji + emoji + emoji + emoji + emoji + emoji + emoji + emoji + emoji + emoji + emoji,
       {20, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chunkSizes(c.text), c.sizes);
  }
}

TEST(SystemTextInserterBackendTest, TypingPostsEveryChunkAndTheTextArrivesWhole) {
  InserterHarness h;
  auto app = h.front(InserterHarness::editorPID, "kitty");
  // 19 + 2 + 23 = 44 units, cut as 19, 20 and 5: three presses, with the pair whole in the second.
  const std::string text = std::string(19, 'a') + "\U0001F600" + " and more text after it";
  EXPECT_EQ(h.backend->typeText(text), text);
  EXPECT_EQ(h.desktop.keyboard->presses.size(), chunkSizes(text).size());
  EXPECT_EQ(app->focusedField->text(), text);
}

// What went in is told back, for the inserter to know what the field holds.
TEST(SystemTextInserterBackendTest, ChunksAlreadyTypedStayWhenALaterOneCannotBeMadeOrPosted) {
  // Cut as 19 letters, then the pair with 18 b, then two b and the c: 19, 20 and 3 units, so three
  // presses carry it all.
  const std::string text = std::string(19, 'a') + "\U0001F600" + std::string(20, 'b') + "c";
  struct Case {
    const char* name;
    int pressesLeft;
    bool refusedOnPost;  // a modifier held meanwhile, instead of no press made
    std::string typed;
  };
  const Case cases[] = {
      {"none made", 0, false, ""},
      {"one made", 1, false, std::string(19, 'a')},
      {"two made: the pair went whole", 2, false, std::string(19, 'a') + "\U0001F600" + std::string(18, 'b')},
      {"the second refused when posted", 1, true, std::string(19, 'a')},
      {"all made", 3, false, text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InserterHarness h;
    auto app = h.front(InserterHarness::editorPID, "kitty");
    auto& keyboard = *h.desktop.keyboard;
    if (c.refusedOnPost) {
      // The hook keeps its own countdown, hence mutable. Starting from 1, it sets the modifier as
      // the first chunk goes out, so the second press can be made but is refused when posted.
      keyboard.onPress = [&keyboard, left = c.pressesLeft](const SimKeyboard::Press&) mutable {
        if (--left == 0) keyboard.modifierHeldElsewhere = true;
      };
    } else {
      keyboard.pressesLeft = c.pressesLeft;
    }
    EXPECT_EQ(h.backend->typeText(text), c.typed);
    EXPECT_EQ(app->focusedField->text(), c.typed);
  }
}

// A paste made ready and then given up (its session ended while its keys
// waited) leaves the clipboard as it was, and its text never goes anywhere.
TEST(SystemTextInserterBackendTest, APasteGivenUpLeavesNothingBehind) {
  InserterHarness h;
  auto app = h.front(InserterHarness::editorPID, "com.example.editor");
  h.desktop.pasteboard->setString("user");
  const PasteboardSnapshot saved = h.backend->snapshotPasteboard();
  ASSERT_TRUE(h.backend->preparePaste("dictated"));
  h.backend->dropPreparedPaste();
  // Dropping clears what preparePaste made ready, so there is nothing left to post and no key goes
  // out.
  EXPECT_FALSE(h.backend->postPaste(std::nullopt, nullptr));
  EXPECT_TRUE(h.desktop.keyboard->presses.empty());
  // Fetched as the target application would, because a draft can be offered to one target while
  // string() still gives the user's copy, as the next test shows.
  EXPECT_EQ(h.desktop.pasteboard->fetchString({app->window, app->pid}), "user");
}

// The draft paste returns at once; the target gets the draft whenever it
// fetches it, and the clipboard holds the user's copy all along.
TEST(SystemTextInserterBackendTest, PastingADraftGivesItToTheTargetAlone) {
  InserterHarness h;
  auto app = h.front(InserterHarness::editorPID, "com.example.editor");
  app->pasteDelay = 0.8;
  h.desktop.pasteboard->setString("user");
  const double start = h.desktop.time->seconds();
  EXPECT_TRUE(h.backend->pasteText("draft"));
  // The simulated clock has not moved, so pasteText did not wait for the target's fetch, which is
  // 0.8 s away.
  EXPECT_EQ(h.desktop.time->seconds(), start);
  // One millisecond before the fetch the field is still empty, yet the clipboard reads as the
  // user's.
  h.desktop.time->advance(0.8 - 0.001);
  EXPECT_EQ(h.desktop.pasteboard->string(), "user");
  EXPECT_EQ(app->focusedField->text(), "");
  h.desktop.time->advance(0.001);
  EXPECT_EQ(app->focusedField->text(), "draft");
  EXPECT_EQ(h.desktop.pasteboard->string(), "user");
}

TEST(SystemTextInserterBackendTest, ADraftPasteThatCannotBeMadeRestoresAtOnce) {
  InserterHarness h;
  auto app = h.front(InserterHarness::editorPID, "com.example.editor");
  h.desktop.pasteboard->setString("user");
  // The paste stroke uses v, so refusing that key makes the paste impossible. The clipboard has to
  // be back when the call returns, as no fetch will follow.
  h.desktop.keyboard->refusedKeyCodes = {keyCode::v};
  const double start = h.desktop.time->seconds();
  EXPECT_FALSE(h.backend->pasteText("draft"));
  EXPECT_EQ(h.desktop.time->seconds(), start);
  EXPECT_EQ(app->focusedField->text(), "");
  EXPECT_EQ(h.desktop.pasteboard->string(), "user");
}

TEST(SystemTextInserterBackendTest, TheFocusedSelectionIsClampedToTheText) {
  struct Case {
    const char* name;
    std::string text;
    AccessibilityRange reported;
    SelectionRange expected;
  };
  // The location is brought into the range from 0 to the text's length, then the length into what
  // remains: {7, 3} on five units becomes {5, 0}, and {3, 10} keeps 5 - 3 = 2. A negative location
  // does not shorten the length, so {-4, 2} gives {0, 2}. Two values of LLONG_MAX would overflow
  // if added, so the end has to be bounded without summing them.
  const Case cases[] = {
      {"inside", "hello", {2, 1}, {2, 1}},
      {"beyond the end", "hello", {7, 3}, {5, 0}},
      {"reaching past the end", "hello", {3, 10}, {3, 2}},
      {"negative location", "hello", {-4, 2}, {0, 2}},
      {"negative length", "hello", {1, -3}, {1, 0}},
      {"absurdly large", "hello", {LLONG_MAX, LLONG_MAX}, {5, 0}},
      {"counted in UTF-16 units", "a\U0001F600b", {0, 10}, {0, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InserterHarness h;
    auto app = h.front(InserterHarness::editorPID, "com.example.editor");
    app->focusedField->setText(c.text);
    app->focusedField->reportedSelection = c.reported;
    auto snapshot = h.backend->focusedTextSnapshot(InserterHarness::editorPID);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->text, c.text);
    EXPECT_EQ(snapshot->selectedRange, c.expected);
  }
}

TEST(SystemTextInserterBackendTest, FieldsThatGiveNoSnapshot) {
  using A = AccessibilityAttribute;
  struct Case {
    const char* name;
    bool hasFocus;
    bool exposesValue;
    bool exposesSelection;
    std::optional<AccessibilityRange> reported;
    bool hasTraits;
  };
  // A snapshot needs a focused element, a readable value and a real selection. Traits need the
  // element alone, so a field that hides its text still tells its role.
  const Case cases[] = {
      {"nothing focused", false, true, true, std::nullopt, false},
      {"no value", true, false, true, std::nullopt, true},
      {"selection unreadable", true, true, false, std::nullopt, true},
      {"no selection", true, true, true, AccessibilityRange{AccessibilityRange::notFound, 0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InserterHarness h;
    auto app = h.front(InserterHarness::editorPID, "com.example.editor");
    app->focusedField->attributes = {{A::role, "entry"}};
    app->focusedField->exposesValue = c.exposesValue;
    app->focusedField->exposesSelection = c.exposesSelection;
    app->focusedField->reportedSelection = c.reported;
    // Cleared last, because the lines above still reach through focusedField.
    if (!c.hasFocus) app->focusedField = nullptr;
    EXPECT_FALSE(h.backend->focusedTextSnapshot(InserterHarness::editorPID));
    auto traits = h.backend->focusedElementTraits(InserterHarness::editorPID);
    EXPECT_EQ(traits.has_value(), c.hasTraits);
    if (traits) {
      EXPECT_EQ(traits->role, "entry");
    }
  }
}

TEST(SystemTextInserterBackendTest, TheElementIdentifierNamesAddressRoleAndSubrole) {
  using A = AccessibilityAttribute;
  struct Case {
    std::map<AccessibilityAttribute, std::string> attributes;
    std::string suffix;
  };
  // Each part that is not empty adds a colon and itself. An empty role adds nothing, not even its
  // colon, so the subrole then follows the address directly.
  const Case cases[] = {
      {{}, ""},
      {{{A::role, "entry"}}, ":entry"},
      {{{A::role, "entry"}, {A::subrole, "search"}}, ":entry:search"},
      {{{A::role, ""}, {A::subrole, "search"}}, ":search"},
  };
  for (const auto& c : cases) {
    InserterHarness h;
    auto app = h.front(InserterHarness::editorPID, "com.example.editor");
    app->focusedField->attributes = c.attributes;
    auto snapshot = h.backend->focusedTextSnapshot(InserterHarness::editorPID);
    ASSERT_TRUE(snapshot);
    char address[32];
    // The identifier begins with the address of the simulated field in lower-case hex, which
    // differs from run to run, so the expected text is built here.
    std::snprintf(address, sizeof address, "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(app->focusedField.get())));
    EXPECT_EQ(snapshot->elementID, address + c.suffix);
  }
}

TEST(SystemTextInserterBackendTest, TheSnapshotTellsWhetherItsElementStillHasTheFocus) {
  InserterHarness h;
  auto app = h.front(InserterHarness::editorPID, "com.example.editor");
  auto snapshot = h.backend->focusedTextSnapshot(InserterHarness::editorPID);
  ASSERT_TRUE(snapshot);
  EXPECT_TRUE(snapshot->matchesFocusedElementHandler());
  // Kept so that the very same object can get the focus back: a fresh field in the same
  // application must not match.
  auto first = app->focusedField;
  app->focusedField = std::make_shared<sim::SimTextField>();
  EXPECT_FALSE(snapshot->matchesFocusedElementHandler());
  app->focusedField = first;
  EXPECT_TRUE(snapshot->matchesFocusedElementHandler());
  // The local pointer still keeps the field alive, but its application is gone, and the handler
  // has to answer false for that.
  h.desktop.workspace->quit(InserterHarness::editorPID);
  EXPECT_FALSE(snapshot->matchesFocusedElementHandler());
}

TEST(SystemTextInserterBackendTest, TheSnapshotWritesValueAndClampedSelection) {
  InserterHarness h;
  auto app = h.front(InserterHarness::editorPID, "com.example.editor");
  auto snapshot = h.backend->focusedTextSnapshot(InserterHarness::editorPID);
  ASSERT_TRUE(snapshot);
  // The new text is 6 + 2 = 8 UTF-16 units, so {3, 100} is clamped to location 3 and length 8 - 3
  // = 5. The clamp goes by the text being written, not by the one it replaces.
  EXPECT_TRUE(snapshot->applyHandler("draft \U0001F600", {3, 100}));
  EXPECT_EQ(app->focusedField->text(), "draft \U0001F600");
  EXPECT_EQ(app->focusedField->selection().location, 3);
  EXPECT_EQ(app->focusedField->selection().length, 5);
  EXPECT_TRUE(snapshot->applyHandler("x", {-2, -2}));
  EXPECT_EQ(app->focusedField->selection().location, 0);
  EXPECT_EQ(app->focusedField->selection().length, 0);

  // Answered as done and dropped, as Firefox does: not written, and the
  // caret stays where the user left it.
  app->focusedField->dropsValueWrites = true;
  // The field answers the write as done, so false can only come from looking at the value
  // afterwards. The selection must wait for that check, or the caret would move in text that did
  // not change.
  EXPECT_FALSE(snapshot->applyHandler("dropped", {7, 0}));
  EXPECT_EQ(app->focusedField->text(), "x");
  EXPECT_EQ(app->focusedField->selection().location, 0);
  app->focusedField->dropsValueWrites = false;

  // This time the field itself turns the write down; the caller gets the same false and the old
  // text stays.
  app->focusedField->refusesWrites = true;
  EXPECT_FALSE(snapshot->applyHandler("refused", {0, 0}));
  EXPECT_EQ(app->focusedField->text(), "x");
}

TEST(SystemTextInserterBackendTest, ApplicationLookups) {
  InserterHarness h;
  // No application has been started yet, so there is no front one to name.
  EXPECT_EQ(h.backend->frontmostProcessIdentifier(), std::nullopt);
  EXPECT_EQ(h.backend->frontmostBundleIdentifier(), std::nullopt);
  h.front(InserterHarness::editorPID, "com.example.editor", "Editor");
  // Launched but not brought to the front, so the editor stays there. Its missing identifier reads
  // the same as that of process 404, which was not started at all.
  h.desktop.workspace->launch(20, std::nullopt, std::nullopt);
  EXPECT_EQ(h.backend->frontmostProcessIdentifier(), InserterHarness::editorPID);
  EXPECT_EQ(h.backend->frontmostBundleIdentifier(), "com.example.editor");
  EXPECT_EQ(h.backend->localizedName(InserterHarness::editorPID), "Editor");
  EXPECT_EQ(h.backend->bundleIdentifier(20), std::nullopt);
  EXPECT_EQ(h.backend->localizedName(20), std::nullopt);
  EXPECT_EQ(h.backend->bundleIdentifier(404), std::nullopt);
  EXPECT_EQ(h.inserter->frontmostBundleIdentifier(), "com.example.editor");
}

}  // namespace
}  // namespace vk
