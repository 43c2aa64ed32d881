/*
 * Runs a table of windows and dialogs through one routine: prepare a fresh harness, build the
 * menu, open the window, dismiss it and look for side effects. Forms and alerts are recorded by
 * separate fakes, and a flag in each row says which one to ask. The cancel button is checked by
 * its title before the dismissal, so a reordered button list cannot pass unnoticed. Queued work is
 * run before the final check, because an unwanted action may only show up then.
 */
#include <gtest/gtest.h>

#include "menubar/ListEditors.h"
#include "menubar/MenuHarness.h"
#include "menubar/UpdateChecker.h"

// Escape or the window manager's close box on each of the menu's windows and
// dialogs: it stands for the button that changes nothing, never for a button
// by its place, and nothing changes.

namespace vk::testsupport {
namespace {

// One row of the table. `prepare` and `unchanged` may be null; `open` is called without a check
// and must be set.
struct Dismissal {
  const char* name;
  // Before the menu is built.
  std::function<void(MenuHarness&)> prepare;
  // Opens the window or dialog (and types into it where it has fields).
  std::function<void(MenuHarness&)> open;
  // True for a window in `m.forms`, false for a dialog in `m.alerts`. A wrong value fails the row,
  // since the other fake has nothing open.
  bool form;
  const char* cancelTitle;
  // Holds when nothing changed; none: the dialog only tells.
  std::function<bool(MenuHarness&)> unchanged;
};

void withUpdateFeed(MenuHarness& m) { m.feed = std::make_shared<ScriptedFeed>(); }

// An interactive check that the feed answers.
std::function<void(MenuHarness&)> checkAnswered(std::function<bool(ScriptedFeed&)> answer) {
  // Captures `answer` by value, as the returned function runs long after this call has ended. It
  // dereferences `m.feed`, so its rows need `withUpdateFeed` as their preparation.
  return [answer](MenuHarness& m) {
    m.controller->updateChecker()->checkInteractively();
    ASSERT_TRUE(answer(*m.feed));
  };
}

// Picks a menu row, then puts `typed[i]` into field `i` of the form it opened. With nothing typed
// the forms are left alone, so it serves alert rows too.
std::function<void(MenuHarness&)> choose(const std::string& row, std::vector<std::string> typed = {}) {
  return [row, typed](MenuHarness& m) {
    ASSERT_TRUE(m.statusItem->choose(row)) << row;
    for (size_t i = 0; i < typed.size(); ++i) m.forms->setValue(i, typed[i]);
  };
}

// A recipe that ends in failure: its dialog only tells.
LocalAIRecipeResult failedRecipe() { return {1, "pip failed"}; }

// The typed values matter: each editor row enters something that would be stored if the dismissal
// counted as saving. The temperature row, for example, types 0.5 and then expects the loaded
// setting to differ from it.
TEST(EscapeAndCloseBox, StandForTheAnswerThatChangesNothing) {
  const Dismissal cases[] = {
      {"session history",
       [](MenuHarness& m) {
         m.addSession("one", 30);
         m.addSession("two", 10);
       },
       choose("recent.viewAll"), true, "Close",
       [](MenuHarness& m) {
         // Clearing would show in three places: the store, the menu's recent entries and the log.
         // Both sessions must remain in the first two.
         return m.parts.sessionStore->sessions().size() == 2 && m.controller->recentEntries().size() == 2 &&
                m.linesStartingWith("Session history cleared").empty();
       }},
      {"empty session history", nullptr, choose("recent.viewAll"), true, "Close", nullptr},
      {"vocabulary editor", nullptr, choose("vocabulary", {"Kesto"}), true, "Cancel",
       [](MenuHarness& m) { return m.parts.vocabularyStore->vocabularyTerms().empty(); }},
      {"snippets editor", nullptr, choose("snippets", {"brb -> be right back"}), true, "Cancel",
       [](MenuHarness& m) { return m.parts.snippetStore->snippets().empty(); }},
      {"send phrase editor", nullptr, choose("sendPhrase", {"over and out"}), true, "Cancel",
       [](MenuHarness& m) { return !m.storedString(list_editors::sendPhraseKey); }},
      {"profiles editor", nullptr, choose("appProfiles.edit", {"Editor | org.gnome.TextEditor"}), true, "Cancel",
       [](MenuHarness& m) { return m.parts.appProfileStore->profiles().empty(); }},
      {"AI final output settings", nullptr, choose("ai.settings", {"0.5"}), true, "Cancel",
       [](MenuHarness& m) { return m.recognizer->finalOutputProofreader()->loadSettings().temperature != 0.5; }},
      {"Live Output", nullptr, choose("liveOutput"), false, "Cancel",
       [](MenuHarness& m) { return !m.recognizer->isLiveOutputEnabled() && !m.row("liveOutput").checked; }},
      {"Local AI download", [](MenuHarness& m) { m.localAIInstalled = false; }, choose("engine.localAI"), false,
       "Cancel", [](MenuHarness& m) { return m.installRuns == 0 && m.recognizer->engine() != SpeechEngine::parakeetTDT; }},
      {"Local AI removal", [](MenuHarness& m) { m.localAIInstalled = true; }, choose("localAI.remove"), false, "Cancel",
       [](MenuHarness& m) { return m.removalRuns == 0; }},
      {"Local AI model of an earlier version",
       [](MenuHarness& m) { m.legacyFolders = {m.desktop.folders->applicationSupport() / "Models" / "old"}; },
       [](MenuHarness& m) { m.controller->checkLegacyParakeetModelMigration(); }, false, "Later",
       [](MenuHarness& m) { return m.legacyRemovals == 0 && m.installRuns == 0; }},
      {"update with a release page", withUpdateFeed,
       checkAnswered([](ScriptedFeed& f) { return f.release("9.0", "https://updates.test/9.0"); }), false, "Later",
       [](MenuHarness& m) { return m.desktop.workspace->openedURLs.empty(); }},
      {"update without a release page", withUpdateFeed,
       checkAnswered([](ScriptedFeed& f) { return f.release("9.0", ""); }), false, "OK", nullptr},
      {"up to date", withUpdateFeed, checkAnswered([](ScriptedFeed& f) { return f.release("1.2"); }), false, "OK",
       nullptr},
      {"update check failed", withUpdateFeed, checkAnswered([](ScriptedFeed& f) { return f.fail(); }), false, "OK",
       nullptr},
      {"Local AI install failed",
       [](MenuHarness& m) {
         m.localAIInstalled = false;
         // Stands in for the real installation, so the failure comes at once and nothing is
         // downloaded.
         m.installRecipe = [](const LocalAIJobs::Progress&) { return failedRecipe(); };
       },
       [](MenuHarness& m) {
         ASSERT_TRUE(m.statusItem->choose("engine.localAI"));
         // Button 0 accepts the download. Running the queues then lets the recipe fail and raise a
         // second alert, and that one is what the row dismisses.
         ASSERT_TRUE(m.alerts->answer(0));
         m.desktop.time->runUntilIdle();
       },
       false, "OK", nullptr},
      {"Local AI removal failed",
       [](MenuHarness& m) {
         m.localAIInstalled = true;
         m.removalRecipe = [] { return failedRecipe(); };
       },
       [](MenuHarness& m) {
         ASSERT_TRUE(m.statusItem->choose("localAI.remove"));
         // Confirms the removal, so that the failure alert follows once the queues have run.
         ASSERT_TRUE(m.alerts->answer(0));
         m.desktop.time->runUntilIdle();
       },
       false, "OK", nullptr},
      {"keyboard shortcut", nullptr, choose("siriPhrases"), false, "OK", nullptr},
      {"about", nullptr, choose("about"), false, "OK", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for every row, so no setting or open dialog carries over to the next.
    MenuHarness m;
    // Has to come before `build()`, which is when the menu is made from what the harness holds.
    if (c.prepare) c.prepare(m);
    m.build();
    c.open(m);
    // A failed ASSERT inside `open` leaves only that lambda. Without this check the row would go
    // on with a window that never opened.
    if (::testing::Test::HasFatalFailure()) return;
    if (c.form) {
      ASSERT_TRUE(m.forms->hasOpen());
      const FormRequest& form = m.forms->current();
      // Guards the indexing below: a form without a valid cancel button fails here instead of
      // reading past the list.
      ASSERT_LT(form.cancelButton, form.buttons.size());
      EXPECT_EQ(form.buttons[form.cancelButton], c.cancelTitle);
      ASSERT_TRUE(m.forms->dismiss());
      EXPECT_FALSE(m.forms->hasOpen());
    } else {
      ASSERT_TRUE(m.alerts->hasPending());
      // The newest alert, because the failure rows have already answered one before it.
      const AlertRequest& alert = m.alerts->shown.back();
      ASSERT_LT(alert.cancelButton, alert.buttons.size());
      EXPECT_EQ(alert.buttons[alert.cancelButton], c.cancelTitle);
      ASSERT_TRUE(m.alerts->dismiss());
      EXPECT_FALSE(m.alerts->hasPending());
    }
    // Gives a wrongly started install, removal or save the chance to run, so that its effect is
    // visible to `unchanged`.
    m.desktop.time->runUntilIdle();
    // Null for dialogs that only tell; for them a correct title and a closed dialog are enough.
    if (c.unchanged) {
      EXPECT_TRUE(c.unchanged(m));
    }
  }
}

}  // namespace
}  // namespace vk::testsupport
