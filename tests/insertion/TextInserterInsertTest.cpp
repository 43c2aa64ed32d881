#include <gtest/gtest.h>

#include "InserterHarness.h"
#include "textprocessing/CorrectionDetector.h"

namespace vk {
namespace {

using sim::SimKeyboard;
using sim::SimPasteboard;
using testsupport::InserterHarness;

bool isPaste(const SimKeyboard::Press& p) { return p.keyCode == keyCode::v && p.flags == keyFlag::command; }

// Which way a text goes in, decided by the target application and its focused field.
TEST(TextInserterInsertTest, TerminalsAreTypedIntoEverythingElseIsPasted) {
  using A = AccessibilityAttribute;
  struct Case {
    const char* name;
    std::optional<std::string> bundleID;
    std::optional<std::string> appName;
    std::map<AccessibilityAttribute, std::string> field;  // attributes of the focused field
    bool fieldHasValue;
    InsertionStrategy expected;
  };
  using S = InsertionStrategy;
  const Case cases[] = {
      {"Terminal in any case", "com.apple.Terminal", "Terminal", {}, true, S::typeForTerminalApp},
      {"iTerm2 by identifier", "COM.googlecode.iTerm2", std::nullopt, {}, true, S::typeForTerminalApp},
      {"Warp by identifier prefix", "dev.warp.Warp-Stable", "Stable", {}, true, S::typeForTerminalApp},
      {"GNOME Terminal", "org.gnome.Terminal", std::nullopt, {}, true, S::typeForTerminalApp},
      {"Konsole", "org.kde.konsole", std::nullopt, {}, true, S::typeForTerminalApp},
      {"kitty by window class", "kitty", std::nullopt, {}, true, S::typeForTerminalApp},
      {"a name with spaces around iTerm2", "com.example.x", " iTerm2 ", {}, true, S::typeForTerminalApp},
      {"a name containing Terminal", std::nullopt, "Xfce Terminal", {}, true, S::typeForTerminalApp},
      {"a name containing Warp", "com.example.x", "Warp", {}, true, S::typeForTerminalApp},
      {"a field asking for a command", "com.openai.codex", "Codex", {{A::placeholder, "Type a command"}}, true,
       S::typeForTerminalField},
      {"a field identified as a shell", "com.example.ide", "IDE", {{A::identifier, "xterm-ShellInput"}}, true,
       S::typeForTerminalField},
      {"a console by its description", "com.example.ide", "IDE", {{A::description, "  Console \n"}}, true,
       S::typeForTerminalField},
      {"a prompt by its title", "com.example.ide", "IDE", {{A::title, "Prompt"}}, true, S::typeForTerminalField},
      {"traits count without a readable value", "com.example.ide", "IDE", {{A::placeholder, "command"}}, false,
       S::typeForTerminalField},
      {"a role alone is no hint", "com.example.ide", "IDE", {{A::role, "terminal"}, {A::subrole, "shell"}}, true,
       S::paste},
      {"an empty hint is no hint", "com.example.ide", "IDE", {{A::title, "   "}}, true, S::paste},
      {"an ordinary editor", "com.example.editor", "Editor", {{A::role, "text"}}, true, S::paste},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InserterHarness h;
    auto app = h.front(InserterHarness::editorPID, c.bundleID, c.appName);
    app->focusedField->attributes = c.field;
    app->focusedField->exposesValue = c.fieldHasValue;
    h.inserter->captureTarget();
    EXPECT_EQ(h.inserter->insertionStrategy(h.inserter->focusedTextSnapshot(),
                                            h.backend->focusedElementTraits(InserterHarness::editorPID)),
              c.expected);

    h.insert("ls -la");
    EXPECT_EQ(app->focusedField->text(), "ls -la");
    ASSERT_FALSE(h.desktop.keyboard->presses.empty());
    const auto& press = h.desktop.keyboard->presses.front();
    EXPECT_EQ(isPaste(press), c.expected == S::paste);
    EXPECT_EQ(h.logged("TextInserter: using direct typing for terminal app"), c.expected == S::typeForTerminalApp);
    EXPECT_EQ(h.logged("TextInserter: using direct typing for Codex/Cursor terminal field"),
              c.expected == S::typeForTerminalField);
    EXPECT_EQ(h.logged("TextInserter: typed the text with XTest keys"), c.expected != S::paste);
    EXPECT_EQ(h.logged("TextInserter: Ctrl+V sent through XTest"), c.expected == S::paste);
  }
}

TEST(TextInserterInsertTest, APasteGivesTheUserTheirClipboardBack) {
  InserterHarness h;
  auto editor = h.targetEditor();
  const std::vector<PasteboardItem> saved = {{{"public.html", "<b>x</b>"}, {SimPasteboard::plainTextType, "x"}},
                                             {{"public.png", std::string("\x89PNG\0", 5)}}};
  h.desktop.pasteboard->setItems(saved);
  h.recordPressTimes();

  h.insert("Dictated");
  EXPECT_EQ(editor->focusedField->text(), "Dictated");
  EXPECT_EQ(h.desktop.pasteboard->string(), "Dictated") << "the restore waits";
  h.desktop.time->advance(0.3 - 0.001);
  EXPECT_EQ(h.desktop.pasteboard->string(), "Dictated");
  EXPECT_FALSE(h.logged("TextInserter: clipboard restored"));
  h.desktop.time->advance(0.001);
  EXPECT_EQ(h.desktop.pasteboard->items(), saved);
  EXPECT_EQ(h.count("TextInserter: clipboard restored"), 1u);
}

// A busy target reads the clipboard late: the user's clipboard comes back only
// once the target has fetched the dictation, never sooner than 0.3 s after the
// key press, and after 30 s when nobody fetches it: a window that fetches
// seconds late still gets the dictation, never the user's clipboard. Both the
// dictation's paste and a draft's; a dictation nobody fetched is told.
TEST(TextInserterInsertTest, TheClipboardComesBackOnlyOnceTheTargetHasFetchedTheText) {
  struct Case {
    const char* name;
    std::optional<double> fetchAfter;  // none: the target never fetches
    double restoredAfter;
  };
  const Case cases[] = {
      {"fetched with the key press", 0, 0.3},
      {"busy for a moment", 0.1, 0.3},
      {"busy for a second", 1.0, 1.0},
      {"busy for five seconds", 5.0, 5.0},
      {"busy for seven seconds", 7.0, 7.0},
      {"busy for almost the bound", 29.9, 29.9},
      {"never fetched", std::nullopt, 30.0},
  };
  for (const bool draft : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (draft ? ", draft" : ", dictation"));
      InserterHarness h;
      auto editor = h.targetEditor();
      auto field = editor->focusedField;
      std::vector<std::string> notices;
      h.inserter->setOnNotice([&notices](const std::string& notice) { notices.push_back(notice); });
      // Nothing focused in the target: the key press reaches no field.
      if (c.fetchAfter) editor->pasteDelay = *c.fetchAfter;
      else editor->focusedField = nullptr;
      h.desktop.pasteboard->setString("old secret");
      h.recordPressTimes();
      const double start = h.desktop.time->seconds();
      if (draft) {
        ASSERT_TRUE(h.backend->pasteText("Dictated"));
      } else {
        h.insert("Dictated");
      }
      ASSERT_EQ(h.pressTimes().size(), 1u);
      const double pressed = start + h.pressTimes().front();
      h.desktop.time->advance(pressed + c.restoredAfter - 0.001 - h.desktop.time->seconds());
      EXPECT_EQ(h.desktop.pasteboard->string(), "Dictated");
      EXPECT_TRUE(notices.empty());
      h.desktop.time->advance(0.001);
      EXPECT_EQ(h.desktop.pasteboard->string(), "old secret");
      EXPECT_EQ(h.count("TextInserter: clipboard restored"), 1u);
      EXPECT_EQ(h.logged("TextInserter: pasted text not fetched, restoring the clipboard anyway"), !c.fetchAfter);
      EXPECT_EQ(field->text(), c.fetchAfter ? "Dictated" : "");
      EXPECT_EQ(notices, c.fetchAfter || draft ? std::vector<std::string>{}
                                               : std::vector<std::string>{TextInserter::notFetchedNotice});
    }
  }
}

// Something else is copied while the dictation waits on the clipboard: before
// the key press nothing is pasted (Ctrl+V would paste that copy); after it,
// what the target then fetches is that copy. Either way the user is told and
// the copy stays. Copied once the target has fetched the dictation, all is well.
TEST(TextInserterInsertTest, ACopyOverTheDictationBeforeItIsFetchedIsTold) {
  struct Case {
    const char* name;
    bool whileKeysWait;  // copied while a held key holds the press back
    double fetchAfter;
    double copiedAfter;  // after the press
    size_t pastes;
    std::string field;
    std::vector<std::string> notices;
    std::string spacedAfter;  // how the next text follows: after a pasted one, or afresh
  };
  const std::vector<std::string> told = {TextInserter::notFetchedNotice};
  const Case cases[] = {
      {"before the key press", true, 0, 0, 0, "", told, "more"},
      {"after the press, before the fetch", false, 1.0, 0.5, 1, "copied meanwhile", told, " more"},
      {"after the fetch", false, 0.2, 0.25, 1, "Dictated", {}, " more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InserterHarness h;
    auto editor = h.targetEditor();
    editor->pasteDelay = c.fetchAfter;
    std::vector<std::string> notices;
    h.inserter->setOnNotice([&notices](const std::string& notice) { notices.push_back(notice); });
    h.desktop.pasteboard->setString("user");
    h.desktop.keyboard->modifierHeldElsewhere = c.whileKeysWait;
    bool done = false;
    h.inserter->insert("Dictated", false, [&done] { done = true; });
    h.desktop.time->advance(c.whileKeysWait ? 0.5 : c.copiedAfter);
    h.desktop.pasteboard->setString("copied meanwhile");
    h.desktop.keyboard->modifierHeldElsewhere = false;
    h.desktop.time->advance(2);
    EXPECT_TRUE(done);
    EXPECT_EQ(h.desktop.keyboard->presses.size(), c.pastes);
    EXPECT_EQ(editor->focusedField->text(), c.field);
    EXPECT_EQ(notices, c.notices);
    EXPECT_EQ(h.inserter->applySpacing("more", false), c.spacedAfter);
    h.desktop.time->advance(SystemTextInserterBackend::restoreBoundSeconds);
    EXPECT_EQ(h.desktop.pasteboard->string(), "copied meanwhile");
    EXPECT_EQ(notices, c.notices);
  }
}

// The desktop refuses our clipboard write (another program took the clipboard
// later than the write claims): Ctrl+V would paste that program's copy, so
// none is pressed, and the user is told.
TEST(TextInserterInsertTest, AClipboardWriteThatIsRefusedIsNotPasted) {
  InserterHarness h;
  auto editor = h.targetEditor();
  std::vector<std::string> notices;
  h.inserter->setOnNotice([&notices](const std::string& notice) { notices.push_back(notice); });
  h.desktop.pasteboard->setString("theirs");
  h.desktop.pasteboard->refusesWrites = true;
  h.insert("Dictated");
  h.desktop.time->advance(SystemTextInserterBackend::restoreBoundSeconds + 1);
  EXPECT_TRUE(h.desktop.keyboard->presses.empty());
  EXPECT_EQ(editor->focusedField->text(), "");
  EXPECT_EQ(notices, std::vector<std::string>{TextInserter::notFetchedNotice});
  EXPECT_EQ(h.desktop.pasteboard->string(), "theirs");
  EXPECT_TRUE(h.logged("TextInserter: not pasted (the clipboard refused the text)"));
  EXPECT_EQ(h.inserter->applySpacing("more", false), "more");
}

// The restore of our own clipboard change must not look like the user's copy:
// the old clipboard held a sentence close to the dictation.
TEST(TextInserterInsertTest, OurClipboardChangesAreNeverTakenForTheUsersCopy) {
  InserterHarness h;
  auto editor = h.targetEditor();
  auto detector = std::make_shared<CorrectionDetector>(h.desktop.time, h.desktop.pasteboard, h.desktop.time);
  std::vector<Correction> found;
  Subscription reporting =
      detector->onCorrectionsFound([&](const std::vector<Correction>& corrections) { found = corrections; });
  h.desktop.pasteboard->setString("we deploy with Kubernetes every morning");
  h.insert("we deploy with docker every morning");
  detector->startMonitoring("we deploy with docker every morning", "com.example.editor");
  h.desktop.time->advance(10);
  EXPECT_EQ(h.desktop.pasteboard->string(), "we deploy with Kubernetes every morning") << "restored";
  EXPECT_TRUE(found.empty());

  // The user's own copy afterwards still counts.
  h.desktop.pasteboard->setString("we deploy with Podman every morning");
  h.desktop.time->advance(2);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].corrected, "Podman");
}

TEST(TextInserterInsertTest, WhatTheRestorePutsBack) {
  struct Case {
    const char* name;
    std::vector<PasteboardItem> before;
    std::set<std::pair<size_t, std::string>> unreadable;
    std::vector<PasteboardItem> after;
  };
  const Case cases[] = {
      {"an empty pasteboard stays empty", {}, {}, {}},
      {"an unreadable type is left out of its item",
       {{{"public.html", "<i>a</i>"}, {"public.rtf", "{\\rtf a}"}}},
       {{0, "public.rtf"}},
       {{{"public.html", "<i>a</i>"}}}},
      {"an item with nothing readable is left out",
       {{{"public.png", "png"}}, {{SimPasteboard::plainTextType, "kept"}}},
       {{0, "public.png"}},
       {{{SimPasteboard::plainTextType, "kept"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InserterHarness h;
    h.targetEditor();
    h.desktop.pasteboard->setItems(c.before);
    h.desktop.pasteboard->unreadable = c.unreadable;
    h.insert("Dictated");
    h.desktop.time->advance(0.3);
    EXPECT_EQ(h.desktop.pasteboard->items(), c.after);
  }
}

TEST(TextInserterInsertTest, ANewerCopyIsNeverOverwrittenByTheRestore) {
  InserterHarness h;
  h.targetEditor();
  h.desktop.pasteboard->setString("old clipboard");
  h.insert("Dictated");
  h.desktop.time->advance(0.1);
  h.desktop.pasteboard->setString("copied by the user");
  const int64_t usersCopy = h.desktop.pasteboard->changeCount();
  h.desktop.time->advance(5.5);
  EXPECT_EQ(h.desktop.pasteboard->string(), "copied by the user");
  EXPECT_EQ(h.desktop.pasteboard->changeCount(), usersCopy) << "nothing wrote over or after it";
}

// Two pastes within the restore delay: the first's restore stands back for
// the second writer, and the second gives back the user's clipboard, not
// the first dictation it found on the pasteboard.
TEST(TextInserterInsertTest, OverlappingPastesStillGiveTheClipboardBack) {
  InserterHarness h;
  auto editor = h.targetEditor();
  h.desktop.pasteboard->setString("user");
  h.insert("One.");
  h.insert("Two.");
  h.desktop.time->advance(1);
  EXPECT_EQ(editor->focusedField->text(), "One. Two.");
  EXPECT_EQ(h.desktop.pasteboard->string(), "user");
}

// The first of two dictations goes into the target editor, the user's
// clipboard holding "user", and is fetched `fetchAfter` seconds after its key
// press, or never (nothing has the focus there then). What the inserter tells
// goes into `notices`. Gives the editor's field.
std::shared_ptr<sim::SimTextField> pasteTheFirst(InserterHarness& h, std::optional<double> fetchAfter,
                                                 std::vector<std::string>& notices) {
  auto editor = h.targetEditor();
  auto field = editor->focusedField;
  h.inserter->setOnNotice([&notices](const std::string& notice) { notices.push_back(notice); });
  h.desktop.pasteboard->setString("user");
  editor->pasteDelay = fetchAfter.value_or(0);
  if (!fetchAfter) editor->focusedField = nullptr;
  h.insert("One.");
  editor->focusedField = field;
  return field;
}

// The next paste comes while a busy target has not fetched the previous one
// yet: it leaves the clipboard to that text until it is fetched, so each text
// goes in once, in order, and the user's clipboard goes into neither. A
// target that never fetches it holds the next one back only until the
// previous paste's bound, and the user is told.
TEST(TextInserterInsertTest, TheNextPasteWaitsUntilThePreviousTextIsFetched) {
  struct Case {
    const char* name;
    std::optional<double> fetchAfter;  // none: the first text is never fetched
    std::string field;
    std::vector<std::string> notices;
  };
  const Case cases[] = {
      {"fetched at once", 0, "One. Two.", {}},
      {"busy for a second", 1.0, "One. Two.", {}},
      {"busy for six seconds", 6.0, "One. Two.", {}},
      {"busy for twelve seconds", 12.0, "One. Two.", {}},
      {"never fetched", std::nullopt, "Two.", {TextInserter::notFetchedNotice}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InserterHarness h;
    std::vector<std::string> notices;
    auto field = pasteTheFirst(h, c.fetchAfter, notices);
    bool done = false;
    h.inserter->insert("Two.", false, [&done] { done = true; });
    h.desktop.time->advance(SystemTextInserterBackend::restoreBoundSeconds + 1);
    EXPECT_TRUE(done);
    h.desktop.time->advance(c.fetchAfter.value_or(0) + 1);
    EXPECT_EQ(field->text(), c.field);
    EXPECT_EQ(notices, c.notices);
    EXPECT_EQ(h.desktop.pasteboard->string(), "user");
    EXPECT_FALSE(h.inserter->lastInsertStopped());
    EXPECT_EQ(h.logged("TextInserter: paste waits for the target to fetch the previous paste"), c.fetchAfter != 0.0);
  }
}

// The next dictation comes while the previous paste still waits for its
// window to fetch it (a window that never does, or a busy one). For that
// window, or another of its application (whose fetches cannot be told
// apart), it waits as before. For another application it goes in at once:
// the earlier dictation is told as not pasted (it is in the history), and its
// window gets nothing from the clipboard until that paste's own bound passed,
// neither the newer dictation nor the user's copy, which comes back.
TEST(TextInserterInsertTest, OnlyATextForTheSameApplicationWaitsForThePreviousPaste) {
  enum class Next { otherWindowOfTheApplication, otherApplication, terminal };
  struct Case {
    const char* name;
    std::optional<double> fetchAfter;  // none: the first text is never fetched
    Next next;
    bool waits;
    std::string firstField;
  };
  const Case cases[] = {
      {"never fetched, another application", std::nullopt, Next::otherApplication, false, ""},
      {"fetched late, another application", 6.0, Next::otherApplication, false, ""},
      {"never fetched, a terminal", std::nullopt, Next::terminal, false, ""},
      {"fetched late, a terminal", 6.0, Next::terminal, false, "One."},
      {"fetched late, another window of its application", 6.0, Next::otherWindowOfTheApplication, true, "One."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InserterHarness h;
    std::vector<std::string> notices;
    auto firstField = pasteTheFirst(h, c.fetchAfter, notices);

    std::shared_ptr<sim::SimTextField> secondField;
    switch (c.next) {
      case Next::otherWindowOfTheApplication:
        h.desktop.workspace->openWindow(InserterHarness::editorPID);
        secondField = h.desktop.workspace->application(InserterHarness::editorPID)->focusedField;
        break;
      case Next::otherApplication:
        secondField = h.front(20, "com.example.mail", "Mail")->focusedField;
        break;
      case Next::terminal:
        secondField = h.front(30, "org.gnome.terminal", "Terminal")->focusedField;
        break;
    }
    h.inserter->captureTarget();
    bool done = false;
    h.inserter->insert("Two.", false, [&done] { done = true; });
    h.desktop.time->advance(1);
    EXPECT_EQ(done, !c.waits);
    EXPECT_EQ(secondField->text(), c.waits ? "" : "Two.");
    EXPECT_EQ(h.logged("TextInserter: paste waits for the target to fetch the previous paste"), c.waits);
    h.desktop.time->advance(SystemTextInserterBackend::restoreBoundSeconds + 5);
    EXPECT_TRUE(done);
    EXPECT_EQ(firstField->text(), c.firstField);
    EXPECT_EQ(secondField->text(), "Two.");
    const bool firstTold = !c.fetchAfter || c.next == Next::otherApplication;
    EXPECT_EQ(notices, firstTold ? std::vector<std::string>{TextInserter::notFetchedNotice} : std::vector<std::string>{});
    EXPECT_EQ(h.desktop.pasteboard->string(), "user");
    EXPECT_FALSE(h.inserter->lastInsertStopped());
  }
}

// A window that got nothing because a newer paste took the clipboard from it
// is served again for a dictation of its own, and once its bound passed.
TEST(TextInserterInsertTest, AWindowRefusedForAnOlderPasteGetsItsNextOne) {
  for (const bool ownDictation : {true, false}) {
    SCOPED_TRACE(ownDictation ? "its own next dictation" : "after its bound");
    InserterHarness h;
    auto editor = h.targetEditor();
    h.desktop.pasteboard->setString("user");
    editor->pasteDelay = 60;
    h.insert("One.");
    auto mail = h.front(20, "com.example.mail", "Mail");
    h.inserter->captureTarget();
    h.insert("Two.");
    h.desktop.time->advance(1);
    EXPECT_EQ(mail->focusedField->text(), "Two.");
    editor->pasteDelay = 0;
    if (!ownDictation) h.desktop.time->advance(SystemTextInserterBackend::restoreBoundSeconds);
    h.desktop.workspace->bringToFront(InserterHarness::editorPID);
    h.inserter->captureTarget();
    h.insert("Three.");
    h.desktop.time->advance(1);
    EXPECT_EQ(editor->focusedField->text(), "Three.");
    EXPECT_EQ(h.desktop.pasteboard->string(), "user");
  }
}

// A clipboard history reads every new clipboard at once: only the target's
// own read is its fetch. A busy target still gets the dictation, and the
// user's clipboard comes back only after it, or after the bound when the
// target never reads it.
TEST(TextInserterInsertTest, AClipboardHistoryReadingTheDictationIsNoFetch) {
  for (const std::optional<double> fetchAfter : {std::optional<double>(0.0), std::optional<double>(6.0), std::optional<double>()}) {
    SCOPED_TRACE(fetchAfter ? "the target fetches after " + std::to_string(*fetchAfter) + " s" : "never fetched");
    InserterHarness h;
    auto keeper = h.front(40, "org.example.clipboard-history", "History");
    auto editor = h.targetEditor();
    auto field = editor->focusedField;
    std::vector<std::string> read;
    h.desktop.keyboard->onPress = [&](const SimKeyboard::Press& press) {
      if (isPaste(press))
        if (auto text = h.desktop.pasteboard->fetchString({keeper->window, keeper->pid})) read.push_back(*text);
    };
    std::vector<std::string> notices;
    h.inserter->setOnNotice([&notices](const std::string& notice) { notices.push_back(notice); });
    h.desktop.pasteboard->setString("old secret");
    editor->pasteDelay = fetchAfter.value_or(0);
    if (!fetchAfter) editor->focusedField = nullptr;
    h.insert("Dictated");
    EXPECT_EQ(read, std::vector<std::string>{"Dictated"});
    h.desktop.time->advance(fetchAfter.value_or(SystemTextInserterBackend::restoreBoundSeconds) - 0.01);
    EXPECT_EQ(h.desktop.pasteboard->string(), "Dictated");
    h.desktop.time->advance(0.4);
    EXPECT_EQ(field->text(), fetchAfter ? "Dictated" : "");
    EXPECT_EQ(h.desktop.pasteboard->string(), "old secret");
    EXPECT_EQ(notices, fetchAfter ? std::vector<std::string>{} : std::vector<std::string>{TextInserter::notFetchedNotice});
    EXPECT_TRUE(h.logged("TextInserter: pasted text read by another program, still waiting for the target's fetch"));
  }
}

// Quitting while a dictation holds the clipboard gives the user's copy back
// at once: a paste not fetched yet (it is told, and in the history), one
// fetched within the restore's floor, and a text written for a paste whose
// key still waits for a held modifier. Something copied since stays.
TEST(TextInserterInsertTest, QuittingGivesTheUsersClipboardBack) {
  enum class When { awaitingTheFetch, fetchedJustNow, keyNotSentYet, copiedOver, nothingPasted };
  struct Case {
    const char* name;
    When when;
    std::string clipboard;
    bool told;
  };
  const Case cases[] = {
      {"a paste waiting for its fetch", When::awaitingTheFetch, "user", true},
      {"a paste fetched within the floor", When::fetchedJustNow, "user", false},
      {"a text whose key waits for a held modifier", When::keyNotSentYet, "user", false},
      {"something copied over the dictation", When::copiedOver, "theirs", true},
      {"nothing pasted", When::nothingPasted, "user", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InserterHarness h;
    auto editor = h.targetEditor();
    std::vector<std::string> notices;
    h.inserter->setOnNotice([&notices](const std::string& notice) { notices.push_back(notice); });
    h.desktop.pasteboard->setString("user");
    switch (c.when) {
      case When::awaitingTheFetch:
      case When::copiedOver:
        // Past what the test waits: what a window fetches after we quit is out of our hands.
        editor->pasteDelay = 60;
        h.insert("Dictated");
        if (c.when == When::copiedOver) h.desktop.pasteboard->setString("theirs");
        break;
      case When::fetchedJustNow:
        h.insert("Dictated");
        break;
      case When::keyNotSentYet:
        h.desktop.keyboard->modifierHeldElsewhere = true;
        h.inserter->insert("Dictated", false, nullptr);
        h.desktop.time->advance(1);
        ASSERT_EQ(h.desktop.pasteboard->string(), "Dictated");
        break;
      case When::nothingPasted:
        break;
    }
    h.inserter->cancelPending();
    h.inserter->endPasteBeforeQuit();
    EXPECT_EQ(h.desktop.pasteboard->string(), c.clipboard);
    EXPECT_EQ(notices, c.told ? std::vector<std::string>{TextInserter::notFetchedNotice} : std::vector<std::string>{});
    // Nothing comes back later over what the user copies next.
    h.desktop.pasteboard->setString("copied after quitting");
    h.desktop.keyboard->modifierHeldElsewhere = false;
    h.desktop.time->advance(SystemTextInserterBackend::restoreBoundSeconds + 1);
    EXPECT_EQ(h.desktop.pasteboard->string(), "copied after quitting");
    EXPECT_EQ(editor->focusedField->text(), c.when == When::fetchedJustNow ? "Dictated" : "");
  }
}

TEST(TextInserterInsertTest, APasteThatCannotBeMadeLeavesTheTextForTheUser) {
  InserterHarness h;
  auto editor = h.targetEditor();
  h.desktop.pasteboard->setString("user");
  h.desktop.keyboard->refusedKeyCodes = {keyCode::v};
  h.insert("Dictated");
  h.desktop.time->advance(1);
  EXPECT_TRUE(h.logged("TextInserter: Ctrl+V could not be sent through XTest, the text stays on the clipboard to paste by hand"));
  EXPECT_EQ(editor->focusedField->text(), "");
  EXPECT_EQ(h.desktop.pasteboard->string(), "Dictated");
  // Still the last insertion for the spacing rule.
  EXPECT_EQ(h.inserter->applySpacing("more", false), " more");

  // The text left for the user is what a later paste gives back.
  h.desktop.keyboard->refusedKeyCodes.clear();
  h.insert("Next");
  h.desktop.time->advance(0.3);
  EXPECT_EQ(h.desktop.pasteboard->string(), "Dictated");
}

// The user is told what of a typed text went in: nothing, or only its start
// (the whole text is in the recent dictations either way). What went in is
// the last insertion for the spacing rule.
TEST(TextInserterInsertTest, TypingThatFailsIsToldAndOnlyWhatWentInIsRecorded) {
  const std::string text = "ls -la ~/projects/vantrel";  // two chunks of typing
  struct Case {
    const char* name;
    std::optional<int> pressesLeft;
    std::string field;
    std::string line;
    std::vector<std::string> notices;
    std::string spaced;
  };
  const Case cases[] = {
      {"typed", std::nullopt, text, "TextInserter: typed the text with XTest keys", {}, " pwd"},
      {"refused", 0, "", "TextInserter: direct typing failed", {TextInserter::notTypedNotice}, "pwd"},
      {"stopped half way", 1, text.substr(0, 20), "TextInserter: direct typing stopped after 20 of 25 characters",
       {TextInserter::partlyTypedNotice}, " pwd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InserterHarness h;
    auto terminal = h.front(InserterHarness::editorPID, "org.gnome.Terminal");
    h.inserter->captureTarget();
    std::vector<std::string> notices;
    h.inserter->setOnNotice([&notices](const std::string& notice) { notices.push_back(notice); });
    h.desktop.keyboard->pressesLeft = c.pressesLeft;
    h.insert(text);
    EXPECT_EQ(terminal->focusedField->text(), c.field);
    EXPECT_TRUE(h.logged(c.line)) << c.line;
    EXPECT_EQ(notices, c.notices);
    h.logs.clear();
    EXPECT_EQ(h.inserter->applySpacing("pwd", false), c.spaced);
    EXPECT_EQ(h.logged("TextInserter: no recent insertion, using raw text"), c.spaced == "pwd");
  }
}

TEST(TextInserterInsertTest, AnEmptyTypedTextPostsNothing) {
  InserterHarness h;
  h.front(InserterHarness::editorPID, "org.gnome.Terminal");
  h.inserter->captureTarget();
  h.insert("");
  EXPECT_TRUE(h.desktop.keyboard->presses.empty());
  EXPECT_TRUE(h.desktop.workspace->activationRequests.empty());
}

// The target is brought back to the front first; the keystrokes follow as
// soon as it is there. One that a busy window manager brings back late still
// gets them; one that never comes back gets none, nor does the window in
// front instead: the user's clipboard comes back and they are told.
TEST(TextInserterInsertTest, TheTargetIsBroughtBackBeforeTheKeystrokes) {
  struct Case {
    const char* name;
    bool inFront;
    double activationDelay;
    std::optional<double> keysAfter;  // none: no key goes out
  };
  const Case cases[] = {
      {"already in front", true, 0.03, 0},
      {"comes forward after 30 ms", false, 0.03, 0.03},
      {"comes forward after a second", false, 1.0, 1.0},
      {"never comes forward", false, -1, std::nullopt},
  };
  for (const bool typed : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (typed ? ", typed" : ", pasted"));
      InserterHarness h;
      auto target = h.front(InserterHarness::editorPID, typed ? "kitty" : "com.example.editor");
      target->activates = c.activationDelay >= 0;
      h.desktop.workspace->activationDelay = c.activationDelay;
      h.inserter->captureTarget();
      auto other = h.desktop.workspace->launch(99, "com.example.other");
      if (!c.inFront) h.desktop.workspace->bringToFront(99);
      std::vector<std::string> notices;
      h.inserter->setOnNotice([&notices](const std::string& notice) { notices.push_back(notice); });
      h.desktop.pasteboard->setString("user");
      h.recordPressTimes();

      h.insert("Hello");
      h.desktop.time->advance(1);
      EXPECT_EQ(h.desktop.workspace->activationRequests, std::vector<int32_t>{InserterHarness::editorPID});
      EXPECT_TRUE(h.logged("TextInserter: activated target pid=10"));
      if (c.keysAfter) {
        ASSERT_FALSE(h.pressTimes().empty());
        EXPECT_NEAR(h.pressTimes().front(), *c.keysAfter, 0.011);
        EXPECT_TRUE(notices.empty());
      } else {
        EXPECT_TRUE(h.pressTimes().empty()) << "a key went to the window in front";
        EXPECT_EQ(notices, std::vector<std::string>{TextInserter::notInsertedNotice});
        EXPECT_TRUE(h.inserter->lastInsertStopped());
      }
      EXPECT_EQ(target->focusedField->text(), c.keysAfter ? "Hello" : "");
      EXPECT_EQ(other->focusedField->text(), "");
      EXPECT_EQ(h.desktop.pasteboard->string(), "user");
    }
  }
}

// The target is the window that had the focus, not its application: the user
// moving to another window of the same application does not take the text.
TEST(TextInserterInsertTest, TheWindowThatHadTheFocusIsBroughtBack) {
  for (const bool typed : {false, true}) {
    SCOPED_TRACE(typed ? "typed" : "pasted");
    InserterHarness h;
    auto app = h.front(InserterHarness::editorPID, typed ? "kitty" : "com.example.editor");
    const auto captured = app->focusedField;
    h.inserter->captureTarget();
    h.desktop.workspace->openWindow(InserterHarness::editorPID);
    const auto other = app->focusedField;
    h.recordPressTimes();

    h.insert("Hello");
    EXPECT_EQ(captured->text(), "Hello");
    EXPECT_EQ(other->text(), "");
    EXPECT_EQ(h.desktop.workspace->activationRequests, std::vector<int32_t>{InserterHarness::editorPID});
    ASSERT_EQ(h.pressTimes().size(), 1u);
    EXPECT_NEAR(h.pressTimes().front(), h.desktop.workspace->activationDelay, 1e-9);
  }
}

// The focused element is asked for once per insertion, and the keystrokes
// wait for the answer at most 0.25 s.
TEST(TextInserterInsertTest, ASlowOrSilentAccessibilityDelaysTheInsertionAtMostTheBound) {
  using A = AccessibilityAttribute;
  struct Case {
    const char* name;
    bool answers;
    double answerDelay;
    double pressedAt;
    bool typed;  // the field asks for a command: typed when its traits are known in time
  };
  const Case cases[] = {
      {"answers at once", true, 0, 0, true},
      {"answers in 0.1 s", true, 0.1, 0.1, true},
      {"answers too late", true, 2, 0.25, false},
      {"never answers", false, 0, 0.25, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InserterHarness h;
    auto app = h.targetEditor();
    app->focusedField->attributes = {{A::placeholder, "Type a command"}};
    h.desktop.accessibility->answers = c.answers;
    h.desktop.accessibility->answerDelay = c.answerDelay;
    h.recordPressTimes();

    h.insert("ls");
    EXPECT_EQ(h.desktop.accessibility->questions, 1);
    ASSERT_FALSE(h.pressTimes().empty());
    EXPECT_NEAR(h.pressTimes().front(), c.pressedAt, 1e-9);
    EXPECT_EQ(isPaste(h.desktop.keyboard->presses.front()), !c.typed);
    EXPECT_EQ(h.logged("TextInserter: no Accessibility answer in time, going on without it"), !c.typed);
    h.desktop.time->advance(5);
    EXPECT_EQ(app->focusedField->text(), "ls");
  }
}

TEST(TextInserterInsertTest, WithoutATargetTheTextIsPastedIntoWhateverIsInFront) {
  InserterHarness h;
  h.inserter->captureTarget();
  EXPECT_TRUE(h.logged("TextInserter: captured target pid=0 (?)"));
  // Even a terminal: without a target there is nothing to decide by.
  auto terminal = h.front(7, "org.gnome.Terminal", "Terminal");
  h.recordPressTimes();
  h.insert("Hello");
  EXPECT_TRUE(h.desktop.workspace->activationRequests.empty());
  EXPECT_EQ(terminal->focusedField->text(), "Hello");
  ASSERT_EQ(h.desktop.keyboard->presses.size(), 1u);
  EXPECT_TRUE(isPaste(h.desktop.keyboard->presses[0]));
  EXPECT_EQ(h.pressTimes(), std::vector<double>{0});
}

TEST(TextInserterInsertTest, CaptureLogsTheTargetAndItsName) {
  struct Case {
    std::optional<std::string> name;
    const char* line;
  };
  const Case cases[] = {
      {"Editor", "TextInserter: captured target pid=10 (Editor)"},
      {std::nullopt, "TextInserter: captured target pid=10 (?)"},
  };
  for (const auto& c : cases) {
    InserterHarness h;
    h.front(InserterHarness::editorPID, "com.example.editor", c.name);
    h.inserter->captureTarget();
    EXPECT_EQ(h.inserter->targetPID(), InserterHarness::editorPID);
    EXPECT_TRUE(h.logged(c.line)) << c.line;
  }
}

// A session's operations keep addressing its target even after the focus
// has moved on; only the next capture changes it.
TEST(TextInserterInsertTest, TheTargetStaysUntilTheNextCapture) {
  InserterHarness h;
  auto editor = h.targetEditor();
  h.otherAppInFront();
  h.insert("Hello");
  EXPECT_EQ(editor->focusedField->text(), "Hello");
  h.otherAppInFront();
  h.inserter->captureTarget();
  EXPECT_EQ(h.inserter->targetPID(), 99);
}

TEST(TextInserterInsertTest, ReturnIsPressedInTheTarget) {
  InserterHarness h;
  auto terminal = h.front(InserterHarness::editorPID, "org.gnome.Terminal");
  terminal->submitsLinesOnReturn = true;
  h.inserter->captureTarget();
  h.otherAppInFront();
  h.insert("make test");
  h.await([&](TextInserter::Completion c) { h.inserter->pressReturn(std::move(c)); });
  EXPECT_EQ(terminal->submittedLines, std::vector<std::string>{"make test"});
  EXPECT_TRUE(h.logged("TextInserter: activated target pid=10 for Return"));
  EXPECT_TRUE(h.logged("TextInserter: Return sent through XTest"));
  const auto& press = h.desktop.keyboard->presses.back();
  EXPECT_EQ(press.keyCode, keyCode::returnKey);
  EXPECT_EQ(press.flags, keyFlag::none);
  // Return is no insertion: the next text is still joined to the last one.
  EXPECT_EQ(h.inserter->applySpacing("again", false), " again");
}

TEST(TextInserterInsertTest, ReturnWithoutTargetOrKeystroke) {
  {
    InserterHarness h;
    h.await([&](TextInserter::Completion c) { h.inserter->pressReturn(std::move(c)); });
    EXPECT_TRUE(h.logged("TextInserter: pressReturn skipped (no target)"));
    EXPECT_TRUE(h.desktop.keyboard->presses.empty());
  }
  {
    InserterHarness h;
    h.targetEditor();
    h.desktop.keyboard->refusedKeyCodes = {keyCode::returnKey};
    h.await([&](TextInserter::Completion c) { h.inserter->pressReturn(std::move(c)); });
    EXPECT_TRUE(h.logged("TextInserter: Return could not be sent through XTest"));
  }
}

TEST(TextInserterInsertTest, ClearingTheTarget) {
  struct Case {
    const char* name;
    std::set<uint16_t> refused;
    const char* line;
    bool cleared;
  };
  const Case cases[] = {
      {"both keystrokes", {}, "TextInserter: cleared target contents", true},
      {"no Ctrl+A", {keyCode::a}, "TextInserter: Ctrl+A could not be sent through XTest", false},
      {"no Delete", {keyCode::deleteKey}, "TextInserter: clearTarget Delete could not be sent through XTest", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InserterHarness h;
    auto editor = h.targetEditor();
    h.insert("Hello.");
    h.otherAppInFront();
    h.desktop.keyboard->refusedKeyCodes = c.refused;
    h.await([&](TextInserter::Completion done) { h.inserter->clearTarget(std::move(done)); });
    EXPECT_TRUE(h.logged("TextInserter: activated target pid=10 for clearTarget"));
    EXPECT_TRUE(h.logged(c.line));
    EXPECT_EQ(editor->focusedField->text(), c.cleared ? "" : "Hello.");
    // A cleared target starts the next insertion afresh.
    EXPECT_EQ(h.inserter->applySpacing("world", false), c.cleared ? "world" : " World");
  }
}

TEST(TextInserterInsertTest, ClearingWithoutTargetDoesNothing) {
  InserterHarness h;
  h.await([&](TextInserter::Completion c) { h.inserter->clearTarget(std::move(c)); });
  EXPECT_TRUE(h.logged("TextInserter: clearTarget skipped (no target)"));
  EXPECT_TRUE(h.desktop.keyboard->presses.empty());
}

}  // namespace
}  // namespace vk
