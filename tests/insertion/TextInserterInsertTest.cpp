#include <gtest/gtest.h>

#include "InserterHarness.h"
#include "insertion/OwedPastes.h"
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

// While a dictation is pasted, the clipboard holds the user's copy for
// everybody: the target's own fetch gets the dictation, a clipboard history
// reading at the key press gets the user's copy, and so does the target once
// it has had its fetch. What the clipboard keeps is every readable type of
// every item.
TEST(TextInserterInsertTest, OnlyTheTargetGetsTheDictationEverybodyElseTheUsersCopy) {
  struct Case {
    const char* name;
    std::vector<PasteboardItem> before;
    std::set<std::pair<size_t, std::string>> unreadable;
    std::vector<PasteboardItem> kept;
  };
  const PasteboardItem text = {{SimPasteboard::plainTextType, "user"}};
  const Case cases[] = {
      {"several items", {{{"public.html", "<b>user</b>"}, {SimPasteboard::plainTextType, "user"}},
                         {{"public.png", std::string("\x89PNG\0", 5)}}}, {},
       {{{"public.html", "<b>user</b>"}, {SimPasteboard::plainTextType, "user"}},
        {{"public.png", std::string("\x89PNG\0", 5)}}}},
      {"an empty pasteboard", {}, {}, {}},
      {"an unreadable type is left out of its item", {{{"public.html", "<i>a</i>"}, {"public.rtf", "{\\rtf a}"}}},
       {{0, "public.rtf"}}, {{{"public.html", "<i>a</i>"}}}},
      {"an item with nothing readable is left out", {{{"public.png", "png"}}, text}, {{0, "public.png"}}, {text}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InserterHarness h;
    auto keeper = h.front(40, "org.example.clipboard-history", "History");
    auto editor = h.targetEditor();
    h.desktop.pasteboard->setItems(c.before);
    h.desktop.pasteboard->unreadable = c.unreadable;
    const auto expectedText = h.desktop.pasteboard->string();
    std::vector<std::optional<std::string>> historyRead;
    h.desktop.keyboard->onPress = [&](const SimKeyboard::Press& press) {
      if (isPaste(press)) historyRead.push_back(h.desktop.pasteboard->fetchString({keeper->window, keeper->pid}));
    };
    h.insert("Dictated");
    EXPECT_EQ(editor->focusedField->text(), "Dictated");
    EXPECT_EQ(historyRead, std::vector<std::optional<std::string>>{expectedText});
    EXPECT_EQ(h.desktop.pasteboard->items(), c.kept);
    // The user pastes there later: their own copy.
    h.desktop.time->advance(OwedPastes::repeatSeconds + 0.1);
    EXPECT_TRUE(h.logged("TextInserter: pasted text fetched by the target"));
    editor->focusedField->setText("");
    h.desktop.pasteAsTheUser();
    EXPECT_EQ(editor->focusedField->text(), h.desktop.pasteboard->string().value_or(""));
  }
}

// A window that fetches late (a busy browser page, a remote window) or
// handles its keys late (a busy application) still gets the dictation,
// however late within the bound; one that never fetches it is told after the
// bound. The clipboard holds the user's copy all along. Both the dictation's
// paste and a draft's.
TEST(TextInserterInsertTest, ALateTargetGetsItsTextWithinTheBound) {
  struct Case {
    const char* name;
    std::optional<double> late;  // none: the target never fetches
    bool busy;                   // late to handle its keys, not only to fetch
  };
  const Case cases[] = {
      {"fetched with the key press", 0, false},
      {"a page busy for a second", 1.0, false},
      {"a page busy for seven seconds", 7.0, false},
      {"a page busy for almost the bound", 29.9, false},
      {"an application busy for five seconds", 5.0, true},
      {"never fetched", std::nullopt, false},
  };
  for (const bool draft : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (draft ? ", draft" : ", dictation"));
      InserterHarness h;
      auto editor = h.targetEditor();
      auto field = editor->focusedField;
      std::vector<std::string> notices;
      h.inserter->setOnNotice([&notices](const std::string& notice) { notices.push_back(notice); });
      if (!c.late) editor->focusedField = nullptr;
      if (c.busy) {
        editor->handlesKeysAfter = c.late.value_or(0);
      } else {
        editor->pasteDelay = c.late.value_or(0);
        editor->pasteStamp = sim::SimApplication::PasteStamp::requestTime;
      }
      h.desktop.pasteboard->setString("old secret");
      if (draft) {
        ASSERT_TRUE(h.backend->pasteText("Dictated"));
      } else {
        h.insert("Dictated");
      }
      const double wait = c.late.value_or(OwedPastes::boundSeconds);
      if (wait > 0) {
        h.desktop.time->advance(wait - 0.001);
        EXPECT_EQ(field->text(), "");
        EXPECT_TRUE(notices.empty());
        EXPECT_EQ(h.desktop.pasteboard->string(), "old secret");
      }
      h.desktop.time->advance(0.002);
      EXPECT_EQ(field->text(), c.late ? "Dictated" : "");
      EXPECT_EQ(h.desktop.pasteboard->string(), "old secret");
      EXPECT_EQ(h.logged("TextInserter: pasted text not fetched (nothing came for it in time)"), !c.late);
      EXPECT_EQ(notices, c.late || draft ? std::vector<std::string>{}
                                          : std::vector<std::string>{TextInserter::notFetchedNotice});
    }
  }
}

// Something else is copied while a dictation waits to be pasted: before the
// key press nothing is pasted (Ctrl+V would paste that copy); after it, what
// the target then fetches is that copy. Either way the user is told and the
// copy stays. Copied once the target has fetched the dictation, all is well.
TEST(TextInserterInsertTest, ACopyOverTheClipboardBeforeTheFetchIsTold) {
  struct Case {
    const char* name;
    bool whileKeysWait;  // copied while a held key holds the press back
    double fetchAfter;
    double copiedAfter;  // after the press
    size_t pastes;
    std::string field;
    std::vector<std::string> notices;
    std::string spacedAfter;  // how the next text follows: after a pasted one, or afresh (ours did not go in)
  };
  const std::vector<std::string> told = {TextInserter::notFetchedNotice};
  const Case cases[] = {
      {"before the key press", true, 0, 0, 0, "", told, "more"},
      {"after the press, before the fetch", false, 1.0, 0.5, 1, "copied meanwhile", told, "more"},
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
    h.desktop.time->advance(OwedPastes::boundSeconds);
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
  h.desktop.time->advance(OwedPastes::boundSeconds + 1);
  EXPECT_TRUE(h.desktop.keyboard->presses.empty());
  EXPECT_EQ(editor->focusedField->text(), "");
  EXPECT_EQ(notices, std::vector<std::string>{TextInserter::notFetchedNotice});
  EXPECT_EQ(h.desktop.pasteboard->string(), "theirs");
  EXPECT_TRUE(h.logged("TextInserter: not pasted (the clipboard refused the text)"));
  EXPECT_EQ(h.inserter->applySpacing("more", false), "more");
}

// Our clipboard changes must not look like the user's copy: the user's
// clipboard held a sentence close to the dictation.
TEST(TextInserterInsertTest, OurClipboardChangesAreNeverTakenForTheUsersCopy) {
  InserterHarness h;
  h.targetEditor();
  auto detector = std::make_shared<CorrectionDetector>(h.desktop.time, h.desktop.pasteboard, h.desktop.time);
  std::vector<Correction> found;
  Subscription reporting =
      detector->onCorrectionsFound([&](const std::vector<Correction>& corrections) { found = corrections; });
  h.desktop.pasteboard->setString("we deploy with Kubernetes every morning");
  h.insert("we deploy with docker every morning");
  detector->startMonitoring("we deploy with docker every morning", "com.example.editor");
  h.desktop.time->advance(10);
  EXPECT_EQ(h.desktop.pasteboard->string(), "we deploy with Kubernetes every morning");
  EXPECT_TRUE(found.empty());

  // The user's own copy afterwards still counts.
  h.desktop.pasteboard->setString("we deploy with Podman every morning");
  h.desktop.time->advance(2);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].corrected, "Podman");
}

// How an application asks for a paste: what it stamps the request with,
// whether it asks for the formats first, and how long after handling the key
// (a browser hands the paste on to the page's process).
struct Asking {
  const char* name;
  sim::SimApplication::PasteStamp stamp;
  bool formatsFirst;
  double handedOnFor;
  double answersPingsAfter = 0;
  void applyTo(sim::SimApplication& app) const {
    app.pasteStamp = stamp;
    app.asksFormatsFirst = formatsFirst;
    app.pasteDelay = std::max(app.pasteDelay, handedOnFor);
    app.answersPingsAfter = answersPingsAfter;
  }
};
const Asking askings[] = {
    {"stamped with its key (GTK)", sim::SimApplication::PasteStamp::keyTime, false, 0},
    {"stamped with its key, formats first (Qt)", sim::SimApplication::PasteStamp::keyTime, true, 0},
    {"stamped when it asks (a browser)", sim::SimApplication::PasteStamp::requestTime, true, 0.05},
    {"unstamped (a browser)", sim::SimApplication::PasteStamp::none, true, 0.05},
    // Its page asks before the window's answer to the ping comes.
    {"a browser whose page is quicker than its window", sim::SimApplication::PasteStamp::requestTime, true, 0.01,
     0.05},
};

// Two dictations into one window that handles its keys late or fetches late:
// each goes in once, in order, neither waits for the other, and the user's
// clipboard goes into neither.
TEST(TextInserterInsertTest, TwoPastesIntoOneWindowGoInOnceEachInOrder) {
  struct Case {
    const char* name;
    double handlesKeysAfter;
    double pasteDelay;
  };
  const Case cases[] = {
      {"at once", 0, 0},
      {"busy for a second", 1, 0},
      {"busy for twelve seconds", 12, 0},
      {"fetching six seconds late", 0, 6},
      {"fetching twenty seconds late", 0, 20},
  };
  for (const auto& asking : askings) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(asking.name) + ", " + c.name);
      InserterHarness h;
      auto editor = h.targetEditor();
      editor->handlesKeysAfter = c.handlesKeysAfter;
      editor->pasteDelay = c.pasteDelay;
      asking.applyTo(*editor);
      std::vector<std::string> notices;
      h.inserter->setOnNotice([&notices](const std::string& notice) { notices.push_back(notice); });
      h.desktop.pasteboard->setString("user");
      h.insert("One.");
      h.desktop.time->advance(0.5);
      h.insert("Two.");
      EXPECT_FALSE(h.logged("TextInserter: paste waits for the target to fetch the previous paste"));
      h.desktop.time->advance(c.handlesKeysAfter + c.pasteDelay + OwedPastes::repeatSeconds + 1);
      EXPECT_EQ(editor->focusedField->text(), "One. Two.");
      EXPECT_TRUE(notices.empty());
      EXPECT_EQ(h.desktop.pasteboard->string(), "user");
    }
  }
}

// The commonest slip: the first dictation went where nothing takes a paste
// (a button; a browser's page, which still looks at the clipboard), the user
// clicks into the field of the same window and dictates again. The second
// goes in at once; the first is told as not pasted.
TEST(TextInserterInsertTest, ARetryInTheSameWindowGoesInAtOnce) {
  for (const auto& asking : askings) {
    SCOPED_TRACE(asking.name);
    InserterHarness h;
    auto editor = h.targetEditor();
    auto field = editor->focusedField;
    asking.applyTo(*editor);
    std::vector<std::string> notices;
    h.inserter->setOnNotice([&notices](const std::string& notice) { notices.push_back(notice); });
    h.desktop.pasteboard->setString("user");
    editor->focusedField = nullptr;
    h.insert("The meeting starts at nine.");
    // A click into the field, and a few seconds of speech.
    h.desktop.time->advance(3);
    editor->focusedField = field;
    h.inserter->captureTarget();
    h.insert("The meeting starts at ten.");
    h.desktop.time->advance(0.1);
    EXPECT_EQ(field->text(), "The meeting starts at ten.");
    EXPECT_FALSE(h.logged("TextInserter: paste waits for the target to fetch the previous paste"));
    h.desktop.time->advance(OwedPastes::boundSeconds);
    EXPECT_EQ(field->text(), "The meeting starts at ten.");
    EXPECT_EQ(notices, std::vector<std::string>{TextInserter::notFetchedNotice});
    EXPECT_EQ(h.desktop.pasteboard->string(), "user");
  }
}

// A dictation went where nothing takes a paste; the user then pastes in that
// window themselves: they get their own copy (or what they copied since,
// from the menu's recent dictations), and the dictation is told as not
// pasted. A busy window that has not handled our key press yet when the user
// presses theirs gets the dictation first, and the user's copy after it.
TEST(TextInserterInsertTest, TheUsersOwnPasteAfterOursGetsTheirCopy) {
  struct Case {
    const char* name;
    double handlesKeysAfter;
    bool nothingTakesOurs;
    std::optional<std::string> copiedSince;
    std::string field;
  };
  const Case cases[] = {
      {"ours went nowhere", 0, true, std::nullopt, "user"},
      {"ours went nowhere, a copy from the menu since", 0, true, "menu copy", "menu copy"},
      {"busy, ours not handled yet", 3, false, std::nullopt, "Dictateduser"},
  };
  for (const auto& asking : askings) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(asking.name) + ", " + c.name);
      InserterHarness h;
      auto editor = h.targetEditor();
      auto field = editor->focusedField;
      asking.applyTo(*editor);
      editor->handlesKeysAfter = c.handlesKeysAfter;
      std::vector<std::string> notices;
      h.inserter->setOnNotice([&notices](const std::string& notice) { notices.push_back(notice); });
      h.desktop.pasteboard->setString("user");
      if (c.nothingTakesOurs) editor->focusedField = nullptr;
      h.insert("Dictated");
      h.desktop.time->advance(1);
      editor->focusedField = field;
      if (c.copiedSince) h.desktop.pasteboard->setString(*c.copiedSince);
      h.desktop.pasteAsTheUser();
      h.desktop.time->advance(c.handlesKeysAfter + 1);
      EXPECT_EQ(field->text(), c.field);
      EXPECT_EQ(notices, c.nothingTakesOurs ? std::vector<std::string>{TextInserter::notFetchedNotice}
                                            : std::vector<std::string>{});
    }
  }
}

// The next dictation is for another application, or another window of the
// same one, while the previous paste still waits for its fetch (a page that
// never fetches it, or fetches it late): it goes in at once, and the earlier
// one still gets its own text when it comes for it.
TEST(TextInserterInsertTest, ADictationElsewhereGoesInWhileAnEarlierOneWaits) {
  enum class Next { otherWindowOfTheApplication, otherApplication, terminal };
  struct Case {
    const char* name;
    std::optional<double> fetchAfter;  // none: the first text is never fetched
    Next next;
    std::string firstField;
  };
  const Case cases[] = {
      {"never fetched, another application", std::nullopt, Next::otherApplication, ""},
      {"fetched late, another application", 6.0, Next::otherApplication, "One."},
      {"never fetched, a terminal", std::nullopt, Next::terminal, ""},
      {"fetched late, another window of its application", 6.0, Next::otherWindowOfTheApplication, "One."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InserterHarness h;
    auto editor = h.targetEditor();
    auto firstField = editor->focusedField;
    // A browser: it hands the paste on to the page, which may be busy.
    editor->pasteStamp = sim::SimApplication::PasteStamp::requestTime;
    editor->asksFormatsFirst = true;
    editor->pasteDelay = c.fetchAfter.value_or(0);
    std::vector<std::string> notices;
    h.inserter->setOnNotice([&notices](const std::string& notice) { notices.push_back(notice); });
    h.desktop.pasteboard->setString("user");
    if (!c.fetchAfter) editor->focusedField = nullptr;
    h.insert("One.");
    editor->focusedField = firstField;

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
    h.desktop.time->advance(c.next == Next::otherWindowOfTheApplication ? 7 : 0.1);
    EXPECT_TRUE(done);
    EXPECT_EQ(secondField->text(), "Two.");
    EXPECT_FALSE(h.logged("TextInserter: paste waits for the target to fetch the previous paste"));
    h.desktop.time->advance(OwedPastes::boundSeconds + 5);
    EXPECT_EQ(firstField->text(), c.firstField);
    EXPECT_EQ(secondField->text(), "Two.");
    EXPECT_EQ(notices, c.fetchAfter ? std::vector<std::string>{} : std::vector<std::string>{TextInserter::notFetchedNotice});
    EXPECT_EQ(h.desktop.pasteboard->string(), "user");
    EXPECT_FALSE(h.inserter->lastInsertStopped());
  }
}

// The next dictation, for another application, waits for a key the user
// holds after its pasteboard was made ready: the earlier paste, still owed,
// takes that for no copy of the user's and still gets its own text.
TEST(TextInserterInsertTest, APasteWhoseKeysWaitTakesNothingFromAnEarlierOne) {
  InserterHarness h;
  auto editor = h.targetEditor();
  editor->pasteStamp = sim::SimApplication::PasteStamp::requestTime;
  editor->asksFormatsFirst = true;
  editor->pasteDelay = 6;
  std::vector<std::string> notices;
  h.inserter->setOnNotice([&notices](const std::string& notice) { notices.push_back(notice); });
  h.desktop.pasteboard->setString("user");
  h.insert("One.");
  auto mail = h.front(20, "com.example.mail", "Mail");
  h.inserter->captureTarget();
  h.desktop.keyboard->modifierHeldElsewhere = true;
  bool done = false;
  h.inserter->insert("Two.", false, [&done] { done = true; });
  h.desktop.time->advance(0.5);
  EXPECT_FALSE(done);
  h.desktop.keyboard->modifierHeldElsewhere = false;
  h.desktop.time->advance(7);
  EXPECT_TRUE(done);
  EXPECT_EQ(editor->focusedField->text(), "One.");
  EXPECT_EQ(mail->focusedField->text(), "Two.");
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(h.desktop.pasteboard->string(), "user");
}

// Typed text waits for a paste into the same application that is still owed:
// typed at once, it would land ahead of the pasted text.
TEST(TextInserterInsertTest, TypingIntoAnApplicationThatOwesAPasteWaitsForIt) {
  InserterHarness h;
  auto editor = h.targetEditor();
  editor->pasteDelay = 4;
  editor->pasteStamp = sim::SimApplication::PasteStamp::requestTime;
  h.desktop.pasteboard->setString("user");
  h.insert("One.");
  // Its field now reads as a terminal's: the next text is typed.
  editor->focusedField->attributes[AccessibilityAttribute::placeholder] = "Type a command";
  h.inserter->captureTarget();
  bool done = false;
  h.inserter->insert("two", false, [&done] { done = true; });
  h.desktop.time->advance(1);
  EXPECT_TRUE(h.logged("TextInserter: paste waits for the target to fetch the previous paste"));
  EXPECT_FALSE(done);
  h.desktop.time->advance(4);
  EXPECT_TRUE(done);
  EXPECT_EQ(editor->focusedField->text(), "One. Two");
}

// Quitting while dictations wait to be pasted gives them up: one not fetched
// yet is told (it is in the history); the clipboard holds the user's copy
// (or what was copied since) and nothing changes it later.
TEST(TextInserterInsertTest, QuittingGivesUpThePastesStillOwed) {
  enum class When { awaitingTheFetch, fetchedJustNow, keyNotSentYet, copiedOver, nothingPasted };
  struct Case {
    const char* name;
    When when;
    std::string clipboard;
    bool told;
  };
  const Case cases[] = {
      {"a paste waiting for its fetch", When::awaitingTheFetch, "user", true},
      {"a paste fetched just now", When::fetchedJustNow, "user", false},
      {"a text whose key waits for a held modifier", When::keyNotSentYet, "user", false},
      {"something copied over the clipboard", When::copiedOver, "theirs", true},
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
        break;
      case When::nothingPasted:
        break;
    }
    h.inserter->cancelPending();
    h.inserter->endPasteBeforeQuit();
    h.desktop.time->advance(0);
    EXPECT_EQ(h.desktop.pasteboard->string(), c.clipboard);
    EXPECT_EQ(notices, c.told ? std::vector<std::string>{TextInserter::notFetchedNotice} : std::vector<std::string>{});
    // Nothing comes back later over what the user copies next.
    h.desktop.pasteboard->setString("copied after quitting");
    h.desktop.keyboard->modifierHeldElsewhere = false;
    h.desktop.time->advance(OwedPastes::boundSeconds + 1);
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

  // The text left for the user is what the clipboard keeps for everybody.
  h.desktop.keyboard->refusedKeyCodes.clear();
  h.insert("Next");
  h.desktop.time->advance(OwedPastes::repeatSeconds + 0.1);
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
// The next dictation begins in the same window while the focused field is
// read before the first one's text goes in, its trigger held where no key of
// ours can lift it: the first text waits for that key and goes in ahead of
// the next, as when its keys themselves wait for it. Pressed where our keys
// can lift it, or in another window, the first text stays out (it is in the
// history), as before.
TEST(TextInserterInsertTest, ADictationBegunWhileTheFieldIsReadDoesNotDropTheOneBefore) {
  struct Case {
    const char* name;
    bool sameWindow, heldElsewhere, goesIn;
  };
  const Case cases[] = {
      {"same window, held elsewhere", true, true, true},
      {"same window", true, false, false},
      {"another window, held elsewhere", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InserterHarness h;
    auto editor = h.targetEditor();
    h.desktop.accessibility->answerDelay = 0.1;
    bool done = false;
    h.inserter->insert("One.", false, [&done] { done = true; });
    h.desktop.time->advance(0.05);
    if (!c.sameWindow) h.otherAppInFront();
    h.desktop.keyboard->modifierHeldElsewhere = c.heldElsewhere;
    h.inserter->captureTarget();
    h.desktop.time->advance(1);
    h.desktop.keyboard->modifierHeldElsewhere = false;
    h.desktop.time->advance(1);
    EXPECT_TRUE(done);
    EXPECT_EQ(editor->focusedField->text(), c.goesIn ? "One." : "");
    EXPECT_EQ(h.inserter->lastInsertStopped(), !c.goesIn);
  }
}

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
