#include <gtest/gtest.h>

#include "menubar/MenuHarness.h"

namespace vk::testsupport {
namespace {

class NoticesAndHeader : public ::testing::Test {
 protected:
  std::pair<int, std::string> header() const { return {h.row("header").indicator, h.row("header").title}; }
  MenuHarness h;
};

TEST_F(NoticesAndHeader, HeaderSaysStateAndKey) {
  h.build();
  h.recognizer->setEngine(SpeechEngine::classic);
  h.desktop.time->runUntilIdle();
  EXPECT_EQ(header(), std::make_pair(0, std::string("Ready — Press Fn to dictate")));
  ASSERT_TRUE(h.statusItem->choose("key.rightOption"));
  EXPECT_EQ(header(), std::make_pair(0, std::string("Ready — Press Right Alt to dictate")));

  h.recognizer->setEngine(SpeechEngine::dual);
  h.desktop.time->runUntilIdle();
  h.recognizer->invalidateAnalyzerPrewarm("test", false);
  h.desktop.time->runUntilIdle();
  EXPECT_EQ(header(), std::make_pair(1, std::string("Preparing Dual…"))) << "the readiness subscription";

  h.controller->setLocalAIInstallStatusText("Downloading 40%");
  EXPECT_EQ(header(), std::make_pair(1, std::string("Local AI — Downloading 40%")));
  h.controller->showTransientStatus("Learned: Kesto", 2);
  EXPECT_EQ(header(), std::make_pair(1, std::string("Learned: Kesto"))) << "notices leave the dot alone";

  h.setListening(true);
  h.controller->setListening(true);
  EXPECT_EQ(header(), std::make_pair(2, std::string("Listening — Release Right Alt to stop")));
  h.advance(2);
  EXPECT_EQ(header().second, "Listening — Release Right Alt to stop") << "the notice expired meanwhile";
}

// Nothing can be heard: the header and the icon say so instead of "Ready",
// and show ready again once the menu opens after the sound is back.
TEST_F(NoticesAndHeader, NoSoundServerOrMicrophoneIsShownAsNotReady) {
  const struct {
    AudioInputState input;
    const char* header;
  } cases[] = {
      {AudioInputState::noSoundServer, "No sound server — dictation is off"},
      {AudioInputState::noMicrophone, "No microphone — dictation is off"},
  };
  h.addMenuIcon();
  h.recognizer->setEngine(SpeechEngine::classic);
  h.build();
  auto icon = [&] { return std::filesystem::path(h.statusItem->shownIcon()).filename().string(); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    h.devices->setInputState(c.input);
    h.statusItem->open();
    h.desktop.time->runUntilIdle();
    EXPECT_EQ(header(), std::make_pair(1, std::string(c.header)));
    EXPECT_EQ(icon(), "MenuBarIconUnavailable.png");
    h.statusItem->close();

    h.devices->setInputState(AudioInputState::available);
    h.statusItem->open();
    h.desktop.time->runUntilIdle();
    EXPECT_EQ(header(), std::make_pair(0, std::string("Ready — Press Fn to dictate")));
    EXPECT_EQ(icon(), "MenuBarIcon.png");
    h.statusItem->close();
  }
}

// A microphone plugged in or taken away shows in the header and the icon as
// it happens, with the menu closed all along.
TEST_F(NoticesAndHeader, AMicrophoneComingOrGoingShowsWithoutOpeningTheMenu) {
  h.addMenuIcon();
  h.recognizer->setEngine(SpeechEngine::classic);
  h.build();
  auto icon = [&] { return std::filesystem::path(h.statusItem->shownIcon()).filename().string(); };
  const std::pair<int, std::string> ready{0, "Ready — Press Fn to dictate"};
  ASSERT_EQ(header(), ready);

  h.devices->setInputState(AudioInputState::noMicrophone);
  h.desktop.time->runUntilIdle();
  EXPECT_EQ(header(), std::make_pair(1, std::string("No microphone — dictation is off")));
  EXPECT_EQ(icon(), "MenuBarIconUnavailable.png");

  h.devices->setInputState(AudioInputState::available);
  h.desktop.time->runUntilIdle();
  EXPECT_EQ(header(), ready);
  EXPECT_EQ(icon(), "MenuBarIcon.png");
  EXPECT_FALSE(h.controller->menuIsOpen());
}

// Dictation in another language than the desktop's says so under the header.
TEST(NoticesAndHeaderLocale, ARecogniserOfAnotherLocaleIsNamedUnderTheHeader) {
  const struct {
    const char* locale;
    std::optional<std::string> note;
  } cases[] = {
      {"en_US", std::nullopt},
      {"de_DE", "Speech: English (US) — no recogniser for German here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    MenuHarness h;
    h.locales->setCurrent(c.locale);
    h.build();
    const MenuRow& row = h.row("speech.locale");
    EXPECT_EQ(row.hidden, !c.note);
    EXPECT_EQ(row.title, c.note.value_or(""));
  }
}

// Settings that could not be read at start: a note under the header says
// that the defaults are in use, and where the user's file went.
TEST(NoticesAndHeaderSettings, UnreadableSettingsAreNamedUnderTheHeader) {
  const std::filesystem::path file = "/home/u/.config/vantrel-kesto/defaults.json";
  const struct {
    const char* name;
    std::optional<UnreadableSettingsFile> settings;
    std::optional<std::string> note;
  } cases[] = {
      {"read", std::nullopt, std::nullopt},
      {"kept aside", UnreadableSettingsFile{file, file.parent_path() / "defaults.json.unreadable-20260131T081500Z"},
       "Settings file could not be read: started with the default settings, and kept yours as "
       "defaults.json.unreadable-20260131T081500Z beside it."},
      {"in the way", UnreadableSettingsFile{file, std::nullopt},
       "Settings file could not be read: started with the default settings, and no change is saved while "
       "defaults.json stays in the way."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MenuHarness h;
    h.unreadableSettings = c.settings;
    h.build();
    const MenuRow& row = h.row("settings.unreadable");
    EXPECT_EQ(row.kind, MenuRowKind::note);
    EXPECT_EQ(row.hidden, !c.note);
    EXPECT_EQ(row.title, c.note.value_or(""));
  }
}

TEST_F(NoticesAndHeader, TheCoordinatorUpdatesTheHeaderThroughItsView) {
  h.build();
  StatusHeaderMenuItemView* view = h.controller->statusHeaderView();
  ASSERT_NE(view, nullptr);
  view->update(2, "from the coordinator");
  EXPECT_EQ(header(), std::make_pair(2, std::string("from the coordinator")));
}

TEST_F(NoticesAndHeader, NoticeWhileTheMenuIsOpenWaitsForTheLastMenuToClose) {
  h.build();
  h.statusItem->open();
  h.statusItem->open("textProcessing");
  h.controller->showTransientStatus("first", 2);
  h.controller->showTransientStatus("second", 2);
  h.advance(5);
  EXPECT_EQ(h.statusItem->title(), "");
  h.statusItem->close("textProcessing");
  EXPECT_TRUE(h.controller->menuIsOpen());
  EXPECT_FALSE(h.controller->activeTransientStatusText()) << "a submenu closing applies nothing";
  h.statusItem->close();
  EXPECT_EQ(h.statusItem->title(), " second") << "only the later one";
  h.advance(1.9);
  EXPECT_EQ(h.statusItem->title(), " second") << "with its full duration";
  h.advance(0.1);
  EXPECT_EQ(h.statusItem->title(), "");
}

TEST_F(NoticesAndHeader, LearnedTermsAndProofreadingNoticesFromTheRecogniser) {
  h.build();
  h.recognizer->reportVocabularyLearned("Kesto");
  h.desktop.time->runUntilIdle();
  EXPECT_EQ(h.statusItem->title(), " Learned: Kesto");
  h.advance(2);
  h.recognizer->reportProofreadingNotice("AI final-output transform unavailable");
  h.desktop.time->runUntilIdle();
  EXPECT_EQ(h.statusItem->title(), " AI final-output transform unavailable");
  h.advance(2);

  h.setListening(true);
  h.controller->setListening(true);
  h.recognizer->reportVocabularyLearned("Vantrel");
  h.desktop.time->runUntilIdle();
  EXPECT_FALSE(h.controller->activeTransientStatusText()) << "no notice while dictating";
}

// A dictation the keys could not paste stays on the clipboard, and the user
// is told until they have seen it: at once, or once the dictation under way
// has ended (the second dictation of a key pressed again is what holds the
// paste back); for a while, until the menu has shown it, or until the next
// dictation starts.
class KeptNotices : public NoticesAndHeader {
 protected:
  void SetUp() override {
    h.build();
    h.desktop.workspace->launch(10, "com.example.editor", "Editor");
    h.desktop.workspace->bringToFront(10);
    h.desktop.keyboard->refusedKeyCodes = {keyCode::v};
  }
  void notPasted() {
    h.desktop.pasteboard->setItems({});
    h.inserter->captureTarget();
    h.inserter->insert("Dictated", false, nullptr);
    h.advance(0.5);
  }
  void listen(bool listening) {
    h.setListening(listening);
    h.controller->setListening(listening);
  }
  void heldBackByADictation() {
    listen(true);
    notPasted();
    h.advance(StatusBarMenuController::noticeSeconds + 1);
    EXPECT_EQ(header().second, "Listening — Release Fn to stop");
    listen(false);
    EXPECT_EQ(h.statusItem->title(), title);
    EXPECT_EQ(header().second, notice);
    h.advance(StatusBarMenuController::keptNoticeSeconds - 1);
    EXPECT_EQ(h.statusItem->title(), title);
    h.advance(1);
    EXPECT_EQ(h.statusItem->title(), "");
  }
  const std::string notice = TextInserter::notPastedNotice;
  const std::string title = " " + notice;
};

TEST_F(KeptNotices, ADictationThatCouldNotBePastedIsToldUntilSeen) {
  notPasted();
  EXPECT_EQ(h.statusItem->title(), title);
  EXPECT_EQ(header().second, notice);
  h.advance(StatusBarMenuController::noticeSeconds + 1);
  EXPECT_EQ(h.statusItem->title(), title) << "longer than other notices";
  h.advance(StatusBarMenuController::keptNoticeSeconds);
  EXPECT_EQ(h.statusItem->title(), "") << "not for ever";

  // Opened on it, the menu shows it; closed, it has been seen.
  notPasted();
  h.statusItem->open();
  EXPECT_EQ(header().second, notice);
  h.statusItem->close();
  EXPECT_EQ(h.statusItem->title(), "");
  EXPECT_NE(header().second, notice);
}

// Told during a dictation, it shows once the dictation has ended, for its
// whole while.
TEST_F(KeptNotices, ToldDuringADictation) { heldBackByADictation(); }

// On show when the next dictation starts, it has been shown. It concerns the
// dictation it was raised for: it does not come back after the next one, where
// it would read as that one's.
TEST_F(KeptNotices, OnShowWhenADictationStartsItDoesNotComeBackAfterIt) {
  notPasted();
  ASSERT_EQ(h.statusItem->title(), title);
  listen(true);
  h.advance(1);
  listen(false);
  EXPECT_EQ(h.statusItem->title(), "");
  EXPECT_NE(header().second, notice);
  h.advance(StatusBarMenuController::keptNoticeSeconds);
  EXPECT_EQ(h.statusItem->title(), "");
}

// The finaliser's word that a dictation went only into the history (a newer
// dictation took its window) comes during that dictation, and is kept the same
// way once it has ended.
TEST_F(KeptNotices, ADictationKeptOnlyInTheHistoryIsToldUntilSeen) {
  const std::string kept = "Not inserted: the dictation is in the recent dictations";
  listen(true);
  h.recognizer->reportNotInsertedNotice(kept);
  h.desktop.time->runUntilIdle();
  listen(false);
  EXPECT_EQ(h.statusItem->title(), " " + kept);
  h.advance(StatusBarMenuController::keptNoticeSeconds - 1);
  EXPECT_EQ(h.statusItem->title(), " " + kept) << "longer than other notices";
  h.advance(1);
  EXPECT_EQ(h.statusItem->title(), "");
}

// Other notices that come meanwhile wait for it to be seen, and come after.
TEST_F(KeptNotices, NoOtherNoticeTakesItsPlace) {
  listen(true);
  notPasted();
  h.recognizer->reportProofreadingNotice("AI final-output transform unavailable");
  h.desktop.time->runUntilIdle();
  listen(false);
  EXPECT_EQ(h.statusItem->title(), title);
  h.statusItem->open();
  h.statusItem->close();
  EXPECT_EQ(h.statusItem->title(), " AI final-output transform unavailable");
  h.advance(StatusBarMenuController::noticeSeconds);
  EXPECT_EQ(h.statusItem->title(), "");
}

TEST_F(NoticesAndHeader, StopRecomputesTheIdleTitleUnlessTheMenuIsOpen) {
  h.build();
  h.controller->setLocalAIInstallStatusText("Downloading 40%");
  h.setListening(true);
  h.controller->setListening(true);
  EXPECT_EQ(h.statusItem->title(), "");
  h.setListening(false);
  h.statusItem->open();
  h.controller->setListening(false);
  EXPECT_EQ(h.statusItem->title(), "") << "frozen while the menu is open";
  h.statusItem->close();
  EXPECT_EQ(h.statusItem->title(), " Local AI: Downloading 40%");
}

TEST_F(NoticesAndHeader, NoTrayStillWorksWithOneLogLine) {
  h.statusItem->available = false;
  h.build();
  EXPECT_EQ(h.linesStartingWith("Status item:").size(), 1u);
  EXPECT_EQ(h.linesStartingWith("Status item:").front(),
            "Status item: this desktop shows no system tray; settings live in defaults.json");
  h.controller->setListening(true);
  h.controller->showTransientStatus("still fine", 2);
}

}  // namespace
}  // namespace vk::testsupport
