/*
 * Checks what the status item shows as the app moves between idle, listening, warming up and not
 * ready: first the icon with its text fallback, then the title. Tests push state through the
 * harness and the controller, move the simulated clock, and read the title back. The title has
 * several sources, namely live text, notices, install status and the warm-up animation, so much of
 * the checking is about which one wins and when an older one must stay away. Visible title text
 * starts with a space, except for the fallback words used without an icon.
 */
#include <gtest/gtest.h>

#include "menubar/MenuHarness.h"

namespace vk::testsupport {
namespace {

// Each state has its own picture: no tray shows the title beside the icon.
TEST(StatusItemIcon, OwnImageElseThemeSymbolElseTextForEachState) {
  const struct {
    bool image, symbols;
    std::string idle, listening, unavailable, idleTitle, listeningTitle;
  } cases[] = {
      {true, true, "MenuBarIcon.png", "MenuBarIconListening.png", "MenuBarIconUnavailable.png", "", ""},
      {false, true, "audio-input-microphone", "media-record", "microphone-sensitivity-muted", "", ""},
      {false, false, "", "", "", "STT", "STT ON"},
  };
  for (const auto& c : cases) {
    // A fresh harness per row, because the image and the theme symbols are set up before the menu
    // is built.
    MenuHarness h;
    if (c.image) h.addMenuIcon();
    if (!c.symbols) h.statusItem->symbols.clear();
    h.recognizer->setEngine(SpeechEngine::classic);
    h.build();
    auto shown = [&] {
      const std::string icon = h.statusItem->shownIcon();
      // Keeps the file name of an image path. A theme symbol has no slash, so the search gives
      // npos, adding 1 wraps to 0, and the whole name stays.
      return icon.substr(icon.find_last_of('/') + 1);
    };
    EXPECT_EQ(shown(), c.idle);
    EXPECT_EQ(h.statusItem->title(), c.idleTitle);
    h.setListening(true);
    h.controller->setListening(true);
    EXPECT_EQ(shown(), c.listening);
    EXPECT_EQ(h.statusItem->title(), c.listeningTitle);
    h.setListening(false);
    h.controller->setListening(false);
    EXPECT_EQ(shown(), c.idle) << "back to idle after listening";

    // Switching engine and dropping its prewarm makes the recognizer not ready; the queued work
    // has to run before the icon is read.
    h.recognizer->setEngine(SpeechEngine::dual);
    h.recognizer->invalidateAnalyzerPrewarm("test", false);
    h.desktop.time->runUntilIdle();
    EXPECT_EQ(shown(), c.unavailable) << "not ready, as the header's grey dot";
    EXPECT_EQ(h.statusItem->title(), c.idleTitle);
  }
}

class StatusItemTitle : public ::testing::Test {
 protected:
  void SetUp() override { h.build(); }
  MenuHarness h;
};

TEST_F(StatusItemTitle, LiveTextWhileListeningAtMostEveryTenthOfASecond) {
  h.setListening(true);
  h.controller->setListening(true);
  h.advance(0.1);  // past the window of the value the subscription started with
  h.liveText("hello");
  EXPECT_EQ(h.statusItem->title(), " hello");
  // Both values fall inside the window that "hello" opened. The middle one is never shown: when
  // the window ends, only the last is taken.
  h.liveText("hello there");
  h.liveText("hello there you");
  EXPECT_EQ(h.statusItem->title(), " hello") << "inside the window";
  h.advance(0.1);
  EXPECT_EQ(h.statusItem->title(), " hello there you") << "the newest value wins";
  h.advance(0.1);
  // Text of nothing but whitespace leaves the title empty, without even the leading space.
  h.liveText("  \n ");
  EXPECT_EQ(h.statusItem->title(), "");
}

TEST_F(StatusItemTitle, OpenMenuFreezesTheLiveTextUntilTheNextValue) {
  h.setListening(true);
  h.controller->setListening(true);
  h.advance(0.1);
  h.liveText("before");
  h.advance(0.2);
  h.statusItem->open();
  h.liveText("during");
  h.advance(0.2);
  EXPECT_EQ(h.statusItem->title(), " before");
  // Closing the menu doesn't replay "during"; the title moves on only with the next value.
  h.statusItem->close();
  EXPECT_EQ(h.statusItem->title(), " before");
  h.liveText("after");
  EXPECT_EQ(h.statusItem->title(), " after");
}

TEST_F(StatusItemTitle, IdleTitlePrefersNoticeThenInstallThenWarmup) {
  h.controller->setLocalAIInstallStatusText("Downloading 40%");
  EXPECT_EQ(h.statusItem->title(), " Local AI: Downloading 40%");
  // The notice covers the install status without replacing it, so the status returns once the two
  // seconds are over.
  h.controller->showTransientStatus("Learned: Kesto", 2);
  EXPECT_EQ(h.statusItem->title(), " Learned: Kesto");
  h.advance(2);
  EXPECT_EQ(h.statusItem->title(), " Local AI: Downloading 40%") << "the notice expired";
  h.controller->setLocalAIInstallStatusText(std::nullopt);
  EXPECT_EQ(h.statusItem->title(), "") << "icon only";
}

TEST_F(StatusItemTitle, NoticesExpireOnTheirOwnTimer) {
  h.controller->showTransientStatus("first", 2);
  h.advance(1);
  h.controller->showTransientStatus("second", 2);
  // Now at 2.5: the first notice's timer ran out at 2, while the second, shown at 1, lasts until
  // 3.
  h.advance(1.5);
  EXPECT_EQ(h.statusItem->title(), " second") << "the first notice's timer never clears the second";
  h.advance(0.5);
  EXPECT_EQ(h.statusItem->title(), "");
  EXPECT_FALSE(h.controller->activeTransientStatusText());
}

TEST_F(StatusItemTitle, WarmupTextIsTypedOut) {
  h.warmup("Warming");
  EXPECT_EQ(h.statusItem->title(), " W") << "the first frame at once";
  h.advance(StatusBarMenuController::typingStepSeconds);
  EXPECT_EQ(h.statusItem->title(), " Wa");
  // "Warming" has seven letters: one at once, one after the first step, and five more here.
  h.advance(5 * StatusBarMenuController::typingStepSeconds);
  EXPECT_EQ(h.statusItem->title(), " Warming");
}

TEST_F(StatusItemTitle, ChangedWarmupRestartsFromTheFrameOnScreen) {
  h.warmup("Warm up");
  h.advance(6 * StatusBarMenuController::typingStepSeconds);
  ASSERT_EQ(h.statusItem->title(), " Warm up");
  // The two texts share "Warm ", so only "up" is erased: the "p" at once and the "u" one erasing
  // step later. Typing then adds "i" and "t", one typing step each.
  h.warmup("Warm it");
  EXPECT_EQ(h.statusItem->title(), " Warm u") << "erasing from what is shown";
  h.advance(StatusBarMenuController::erasingStepSeconds);
  EXPECT_EQ(h.statusItem->title(), " Warm ");
  h.advance(StatusBarMenuController::typingStepSeconds);
  EXPECT_EQ(h.statusItem->title(), " Warm i");
  h.advance(StatusBarMenuController::typingStepSeconds);
  EXPECT_EQ(h.statusItem->title(), " Warm it");
}

TEST_F(StatusItemTitle, ListeningStopsTheAnimationAndClearsTheTitle) {
  h.warmup("Warming");
  h.setListening(true);
  h.controller->setListening(true);
  EXPECT_EQ(h.statusItem->title(), "");
  // Long enough for a leftover animation timer to fire, if listening had not stopped it.
  h.advance(1);
  EXPECT_EQ(h.statusItem->title(), "") << "no frame of the old animation comes back";
}

TEST_F(StatusItemTitle, EndOfWarmupSaysReadyOnlyForLocalAI) {
  const struct {
    SpeechEngine engine;
    std::string title;
  } cases[] = {{SpeechEngine::parakeetTDT, " Vantrel Kesto Ready"}, {SpeechEngine::dual, ""}};
  for (const auto& c : cases) {
    MenuHarness m;
    m.build();
    m.recognizer->setEngine(c.engine);
    m.warmup("Loading");
    m.advance(1);
    // Clearing the warm-up text ends it. The ready notice appears for the first engine only, and
    // is gone after the notice time.
    m.warmup(std::nullopt);
    EXPECT_EQ(m.statusItem->title(), c.title) << rawValue(c.engine);
    m.advance(StatusBarMenuController::noticeSeconds);
    EXPECT_EQ(m.statusItem->title(), "");
  }
}

}  // namespace
}  // namespace vk::testsupport
