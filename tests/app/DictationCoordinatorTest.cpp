/*
 * Drives the coordinator through key presses, double taps, shortcut runs, spoken phrases and
 * silence, and checks the sessions, cues, volume changes and menu updates that follow. Time is
 * simulated, so a delay passes only when a test moves the clock; a step to 1e-6 s short of a
 * deadline and then one of 1e-6 s pin it from both sides. Outcomes are read from recorded log
 * lines, cue counts and what the fakes collected. Log lines add up over a test unless cleared, so
 * a later count includes earlier events. Accessibility trust and stored settings are put in place
 * before the coordinator is created.
 */
#include <gtest/gtest.h>

#include "CoordinatorHarness.h"

namespace vk {
namespace {

using testsupport::CoordinatorHarness;
using testsupport::duckRampSeconds;

// Follows one hold from the press to the final text: cue at once, session after the threshold, a
// tail after the release, then finalisation. Each stage is checked before the clock moves on, so
// the order of the steps is part of the test.
TEST(DictationCoordinatorTest, HoldToTalk) {
  CoordinatorHarness h;
  h.makeCoordinator();

  h.press();
  h.advance(0.1);
  EXPECT_EQ(h.startCues(), 1u) << "the start cue plays at the press, before the hold threshold";
  EXPECT_FALSE(h.listening());

  // 0.1 + 0.25 = 0.35 s after the press, which is past the hold threshold, so the session has
  // started by now.
  h.advance(0.25);
  ASSERT_TRUE(h.listening());
  EXPECT_EQ(h.recognizer().sessionID(), 1u);
  EXPECT_FALSE(h.recognizer().isAutoStopEnabled());
  EXPECT_EQ(h.count("onKeyDown callback, self=true"), 1u);
  EXPECT_EQ(h.count("Dictation started via hotkey"), 1u);
  EXPECT_EQ(h.duckerRequests("duckRequested", "dictation_start"), 1u);
  // The volume goes down in steps from the harness's 0.5, so 0.2 can be read only once the ramp of
  // about 0.18 s has landed.
  h.advance(duckRampSeconds);
  EXPECT_FLOAT_EQ(h.speakerVolume(), 0.2f);

  // Capture counts as active with the first delivered buffer, not with the start of the session,
  // so the menu's listening state is checked after this.
  h.hear();
  EXPECT_EQ(h.statusBar->listeningCalls, std::vector<bool>{true}) << "capture became active";
  EXPECT_EQ(h.startCues(), 1u) << "a hold's cue is not repeated when capture starts";
  h.say("hello world");

  h.release();
  h.advance(0.01);
  EXPECT_EQ(h.stopCues(), 1u) << "the stop cue plays at the release, before the tail";
  EXPECT_EQ(h.count("Dictation stop scheduled (+0.3s tail) via hotkey"), 1u);
  EXPECT_EQ(h.duckerRequests("restoreRequested", "hotkey_release"), 1u);
  // With the 0.01 s already passed this makes 0.299999 s since the release; the next step
  // completes the 0.3 s.
  h.advance(0.3 - 0.01 - 1e-6);
  EXPECT_TRUE(h.listening()) << "the tail keeps the last words";
  h.advance(1e-6);
  EXPECT_FALSE(h.listening());
  EXPECT_EQ(h.count("Dictation stopped via hotkey"), 1u);
  EXPECT_FALSE(h.statusBar->iconCalls.empty());
  EXPECT_FALSE(h.statusBar->iconCalls.back());
  EXPECT_EQ(h.statusBar->header.updates.size(), 1u);

  // One second is ample for the ramp back to 0.5, and would also expose a second stop cue that
  // came late.
  h.advance(1);
  EXPECT_FLOAT_EQ(h.speakerVolume(), 0.5f);
  EXPECT_EQ(h.stopCues(), 1u) << "the stop cue was due once";
  // The final text arrives after the stop and must still reach the finaliser. In a Dual session
  // both recognisers deliver it, yet only one result may come out.
  h.say("Hello world.", true);
  ASSERT_EQ(h.finalization->finalized.size(), 1u);
  EXPECT_EQ(h.finalization->finalized[0].committed, "Hello world.");
}

// Without a sound server or a microphone a press starts nothing, and says why.
TEST(DictationCoordinatorTest, APressThatCannotStartTellsWhyInTheMenu) {
  const struct {
    AudioInputState input;
    const char* notice;  // none: the session starts
  } cases[] = {
      {AudioInputState::noSoundServer, "Cannot dictate: no sound server"},
      {AudioInputState::noMicrophone, "Cannot dictate: no microphone"},
      {AudioInputState::available, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notice ? c.notice : "available");
    CoordinatorHarness h;
    h.makeCoordinator();
    // The state changes after the coordinator has started, so the hold has to act on the state of
    // the moment and not on the one at construction.
    h.devices->setInputState(c.input);
    h.holdToTalk();
    EXPECT_EQ(h.listening(), c.notice == nullptr);
    if (c.notice) {
      // The size is asserted before the element is read. A failed ASSERT leaves the whole test, so
      // the remaining rows would not run either.
      ASSERT_EQ(h.statusBar->notices.size(), 1u);
      EXPECT_EQ(h.statusBar->notices[0].first, c.notice);
      EXPECT_EQ(h.count("Dictation started via hotkey"), 0u);
      EXPECT_FALSE(h.recognizer().menuEngineReadiness().value().isReady());
    } else {
      EXPECT_TRUE(h.statusBar->notices.empty());
    }
    // In the row that started, the second outlasts the session's tail; in the refused rows the
    // release finds no session to stop.
    h.release();
    h.advance(1);
  }
}

// The tail is the time a session goes on listening after the key is let go. It is 1.0 s for
// speechTranscriber and 0.3 s for the other two engines.
TEST(DictationCoordinatorTest, TheTailAfterAReleaseFollowsTheEngine) {
  struct Case {
    SpeechEngine engine;
    const char* line;
    // In seconds; it has to agree with the figure in the expected log line.
    double tail;
  };
  const Case cases[] = {
      {SpeechEngine::dual, "Dictation stop scheduled (+0.3s tail) via hotkey", 0.3},
      {SpeechEngine::speechTranscriber, "Dictation stop scheduled (+1.0s tail) via hotkey", 1.0},
      {SpeechEngine::parakeetTDT, "Dictation stop scheduled (+0.3s tail) via hotkey", 0.3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(rawValue(c.engine));
    CoordinatorHarness h;
    // A Local AI engine that loads, so that its session listens until the stop.
    h.parakeetLoader = [] {
      return testsupport::fakeLoader("/usr/bin/python3", {std::make_shared<testsupport::FakeParakeetEngine>()});
    };
    h.makeCoordinator();
    h.recognizer().setEngine(c.engine);
    // Runs whatever the engine switch posted, so that the hold meets the new engine in place.
    h.desktop.time->runUntilIdle();
    h.holdToTalk();
    ASSERT_TRUE(h.listening());
    h.release();
    // No clock step comes before this: the stop is scheduled, and the session marked as asked to
    // stop, within the release itself. The session goes on listening all the same until the tail
    // is over.
    EXPECT_EQ(h.count(c.line), 1u);
    EXPECT_TRUE(h.recognizer().session()->stopRequested());
    h.advance(c.tail - 1e-6);
    EXPECT_TRUE(h.listening());
    h.advance(1e-6);
    EXPECT_FALSE(h.listening());
  }
}

TEST(DictationCoordinatorTest, DoubleTapStartsAHandsFreeSessionThatEndsByItself) {
  CoordinatorHarness h;
  h.makeCoordinator();
  // Both presses last 0.05 s, too short for a hold, and lie 0.1 s apart, so the pair counts as a
  // double tap.
  h.doubleTap();
  ASSERT_TRUE(h.listening());
  EXPECT_TRUE(h.recognizer().isAutoStopEnabled());
  EXPECT_EQ(h.count("onDoubleClick callback, self=true"), 1u);
  EXPECT_EQ(h.count("Dictation started via hotkeyDoubleClick"), 1u);
  EXPECT_EQ(h.duckerRequests("duckRequested", "dictation_start"), 1u);
  h.advance(0.01);
  EXPECT_EQ(h.startCues(), 1u) << "the first press";

  h.hear();
  h.advance(0.01);
  EXPECT_EQ(h.startCues(), 2u) << "again when capture becomes active";
  EXPECT_TRUE(h.coordinator->outputEffectsStarted());

  // 21 silent buffers at 0.1 s intervals make 2.1 s, just past the two quiet seconds.
  h.hearFor(2.1, false);
  EXPECT_FALSE(h.listening()) << "auto-stop after two quiet seconds";
  EXPECT_EQ(h.count("Auto-stop: preview text idle, stopping"), 1u);
  // The recogniser stopped by itself, so the coordinator only cleans up after it. That path has
  // its own log line and the ducker reason perform_stop_cleanup; a stop the coordinator makes
  // itself gives perform_stop.
  EXPECT_EQ(h.count("Dictation cleanup applied (already stopped) via voiceCommand"), 1u);
  EXPECT_EQ(h.duckerRequests("restoreRequested", "perform_stop_cleanup"), 1u);
  h.advance(duckRampSeconds);
  EXPECT_EQ(h.stopCues(), 1u);
  EXPECT_FLOAT_EQ(h.speakerVolume(), 0.5f);
}

TEST(DictationCoordinatorTest, SystemShortcutStartsHandsFreeWithItsCueWhenCaptureStarts) {
  CoordinatorHarness h;
  h.makeCoordinator();
  ASSERT_TRUE(h.shortcuts->run());
  // An empty reply means the shortcut was accepted; a refused run answers with a text.
  EXPECT_EQ(h.shortcuts->replies, std::vector<std::optional<std::string>>{std::nullopt});
  ASSERT_TRUE(h.listening());
  EXPECT_TRUE(h.recognizer().isAutoStopEnabled());
  EXPECT_EQ(h.count("Dictation started via siri"), 1u);
  EXPECT_EQ(h.linesStartingWith("AudioDucker: duckRequested session=1 source=siri reason=dictation_start ").size(), 1u);
  // No key was pressed, so there is no cue at a press. The only start cue waits for the first
  // buffer.
  h.advance(0.01);
  EXPECT_EQ(h.startCues(), 0u);
  h.hear();
  h.advance(0.01);
  EXPECT_EQ(h.startCues(), 1u);

  // A second run while listening starts nothing, but makes the session hands-free.
  h.recognizer().setAutoStopEnabled(false);
  // Drops the first run's lines, so the search for "Dictation started" below can find only what
  // the second run wrote.
  h.clearLines();
  ASSERT_TRUE(h.shortcuts->run());
  EXPECT_EQ(h.recognizer().sessionID(), 1u);
  EXPECT_TRUE(h.recognizer().isAutoStopEnabled());
  EXPECT_TRUE(h.linesStartingWith("Dictation started").empty());
  EXPECT_FALSE(h.coordinator->outputEffectsStarted()) << "the refused start drops the pending cue state";
}

// The shortcut is refused outright when accessibility is not trusted, unlike a hold, which still
// starts a session in auto-stop mode.
TEST(DictationCoordinatorTest, ShortcutWithoutAccessibilityStartsNothing) {
  CoordinatorHarness h;
  h.trust->trusted = false;
  h.makeCoordinator();
  ASSERT_TRUE(h.shortcuts->run());
  // Leaves time for a delayed start to show itself. The session ID of 0 below then proves that no
  // session began at any point.
  h.advance(2);
  ASSERT_EQ(h.shortcuts->replies.size(), 1u);
  EXPECT_TRUE(h.shortcuts->replies[0].has_value());
  EXPECT_FALSE(h.listening());
  EXPECT_EQ(h.recognizer().sessionID(), 0u);
}

// A stop the coordinator raises while the session still listens gets its cue
// 0.07 s after the stop.
TEST(DictationCoordinatorTest, StopOfAListeningSessionPlaysTheStopCueAfterItsDelay) {
  CoordinatorHarness h;
  h.makeCoordinator();
  ASSERT_TRUE(h.shortcuts->run());
  h.hear();
  h.advance(duckRampSeconds);
  // A direct stop has no tail: the session has ended when the call returns, and only the cue is
  // delayed.
  h.coordinator->stopDictation(DictationSource::voiceCommand);
  EXPECT_FALSE(h.listening());
  EXPECT_EQ(h.count("Dictation stopped via voiceCommand"), 1u);
  EXPECT_EQ(h.duckerRequests("restoreRequested", "perform_stop"), 1u);
  h.advance(DictationCoordinator::stopToneDelaySeconds - 1e-6);
  EXPECT_EQ(h.stopCues(), 0u);
  h.advance(1e-6);
  EXPECT_EQ(h.stopCues(), 1u);
}

TEST(DictationCoordinatorTest, SpokenStopPhraseEndsAHold) {
  CoordinatorHarness h;
  h.makeCoordinator();
  h.holdToTalk();
  h.hear();
  h.say("stop dictation");
  // The second delivery brings the recogniser to stop by itself, so what follows is the cleanup
  // path although the key is still down.
  h.say("stop dictation");
  EXPECT_FALSE(h.listening());
  EXPECT_EQ(h.count("Dictation cleanup applied (already stopped) via voiceCommand"), 1u);
  EXPECT_EQ(h.duckerRequests("restoreRequested", "perform_stop_cleanup"), 1u);
  h.advance(0.01);
  EXPECT_EQ(h.stopCues(), 1u) << "the recogniser had stopped: the cue plays at once";

  // Letting go of the key afterwards only tidies up.
  h.release();
  // The release still goes through its 0.3 s tail, and the cleanup at its end finds the session
  // already stopped. It must add neither a cue nor a session.
  h.advance(0.3);
  EXPECT_EQ(h.count("Dictation cleanup applied (already stopped) via hotkey"), 1u);
  EXPECT_EQ(h.stopCues(), 1u);
  EXPECT_EQ(h.recognizer().sessionID(), 1u);
}

// A hold that begins before the tail is over cancels the scheduled stop and carries on the same
// session. With a 0.3 s tail this could not be tested: 0.2 s of pause plus the threshold, which is
// more than 0.1 s, would come too late.
TEST(DictationCoordinatorTest, RenewedHoldDuringTheTailKeepsTheSession) {
  CoordinatorHarness h;
  h.makeCoordinator();
  h.recognizer().setEngine(SpeechEngine::speechTranscriber);  // its 1.0 s tail outlasts the hold threshold
  h.holdToTalk();
  h.hear();
  h.release();
  h.advance(0.2);
  h.holdToTalk();
  EXPECT_EQ(h.count("Dictation stop canceled by renewed hold session=1"), 1u);
  EXPECT_EQ(h.linesStartingWith("AudioDucker: duckRequested session=1 source=hotkey reason=hotkey_repress_resume ")
                .size(),
            1u);
  EXPECT_FALSE(h.recognizer().session()->stopRequested());
  EXPECT_FALSE(h.coordinator->hasPendingStop());

  // Two seconds go well past the cancelled 1.0 s deadline, so a stop that was still pending would
  // end the session here.
  h.advance(2);
  EXPECT_TRUE(h.listening());
  EXPECT_EQ(h.recognizer().sessionID(), 1u);
  // Counts the classic tasks and the analyzers together, so a recogniser restarted on either side
  // would make it two.
  EXPECT_EQ(h.classic->tasks().size() + h.analysis->analyzers().size(), 1u) << "one recogniser for the whole session";
  h.advance(duckRampSeconds);
  EXPECT_FLOAT_EQ(h.speakerVolume(), 0.2f) << "lowered again";

  h.release();
  h.advance(1.0);
  EXPECT_FALSE(h.listening());
}

TEST(DictationCoordinatorTest, DoubleTapDuringTheTailTurnsTheSessionHandsFree) {
  CoordinatorHarness h;
  h.makeCoordinator();
  h.recognizer().setEngine(SpeechEngine::speechTranscriber);
  h.holdToTalk();
  h.hear();
  h.release();
  // The double tap takes 0.2 s, so it is complete 0.3 s into the 1.0 s tail, before the scheduled
  // stop is due.
  h.advance(0.1);
  h.doubleTap();
  EXPECT_EQ(h.count("Dictation switched to auto-stop via hotkeyDoubleClick"), 1u);
  EXPECT_TRUE(h.recognizer().isAutoStopEnabled());
  EXPECT_FALSE(h.recognizer().session()->stopRequested());
  // Now 1.3 s after the release, beyond the time at which the stop would have come.
  h.advance(1.0);
  EXPECT_TRUE(h.listening()) << "the released hold's stop does not undo the double tap";
  EXPECT_EQ(h.recognizer().sessionID(), 1u);
}

// A hold during a hands-free session turns its auto-stop off: the auto-stop
// armed by the words before the hold does not end the session while the key
// is down, however quiet it gets or however late the recognisers answer; the
// release ends it.
TEST(DictationCoordinatorTest, AHoldDuringAHandsFreeSessionIsEndedByItsReleaseNotByTheAutoStop) {
  CoordinatorHarness h;
  h.makeCoordinator();
  h.doubleTap();
  ASSERT_TRUE(h.listening());
  h.hearFor(0.5, true);
  h.say("keep this");
  // Makes sure the auto-stop really is armed; without it the quiet period below would prove
  // nothing.
  ASSERT_TRUE(h.recognizer().session()->autoStopPending());

  h.holdToTalk();
  EXPECT_FALSE(h.recognizer().isAutoStopEnabled());
  // Three quiet seconds exceed the two that end a hands-free session.
  h.hearFor(3.0, false);
  EXPECT_TRUE(h.listening()) << "the key is still down";
  EXPECT_TRUE(h.linesStartingWith("Auto-stop:").empty());

  h.release();
  h.advance(DictationCoordinator::hotkeyStopTailSeconds);
  EXPECT_FALSE(h.listening());
  EXPECT_EQ(h.count("Dictation stopped via hotkey"), 1u);
}

TEST(DictationCoordinatorTest, ReleaseDuringARecoveryWaitsOnceForHalfASecond) {
  CoordinatorHarness h;
  h.makeCoordinator();
  // A capture that delivers nothing: the Dual startup probe sends the session
  // into its recovery, whose retry a release within half a second waits for.
  h.microphone->setSuspended(true);
  h.holdToTalk();
  h.hear();
  SpeechRecognizer& r = h.recognizer();
  ASSERT_EQ(r.engine(), SpeechEngine::dual);
  // Waits for the recovery to begin, for at most 200 × 0.01 = 2 s. The fine steps make the release
  // below fall close to its start, inside the half second in which a stop is deferred.
  for (int tick = 0; tick < 200 && h.linesStartingWith("DUAL_RECOVERY_TRIGGER session=1").empty(); ++tick) h.advance(0.01);
  ASSERT_EQ(h.linesStartingWith("DUAL_RECOVERY_TRIGGER session=1").size(), 1u);

  h.release();
  // The deferral takes the place of the usual tail, so no scheduled stop may be logged beside it.
  EXPECT_EQ(h.count("DUAL_STOP_DEFERRED_FOR_RECOVERY session=1 deferMs=500"), 1u);
  EXPECT_TRUE(h.linesStartingWith("Dictation stop scheduled").empty());
  EXPECT_TRUE(h.coordinator->didDeferHotkeyStopForRecovery());

  // A renewed hold inside the half second cancels the deferred stop and allows a new deferral.
  h.hearFor(0.1, true);
  h.holdToTalk();
  // Cancelling also clears the deferral flag. If it stayed set, the next release could not be
  // deferred again.
  EXPECT_EQ(h.count("Dictation stop canceled by renewed hold session=1"), 1u);
  EXPECT_FALSE(h.coordinator->didDeferHotkeyStopForRecovery());
  EXPECT_TRUE(h.listening());

  // Still within the recovery's half second: the release waits again.
  h.release();
  EXPECT_EQ(h.count("DUAL_STOP_DEFERRED_FOR_RECOVERY session=1 deferMs=500"), 2u);
  // The retry hears the microphone, so it is not taken for a dead capture meanwhile.
  h.microphone->setSuspended(false);
  // 0.4 s here, then 0.099999 s and 1e-6 s, add up to the 0.5 s of the second deferral.
  h.hearFor(0.4, true);
  h.advance(0.1 - 1e-6);
  EXPECT_TRUE(h.listening());
  h.advance(1e-6);
  EXPECT_FALSE(h.listening()) << "no further tail after the deferral";
  EXPECT_EQ(h.count("Dictation stopped via hotkey"), 1u);
  EXPECT_FALSE(h.coordinator->didDeferHotkeyStopForRecovery());
}

// Without accessibility the session that a hold starts is hands-free: the release plays its cue
// but neither stops the session nor restores the volume, and silence ends it.
TEST(DictationCoordinatorTest, WithoutAccessibilityAHoldRunsHandsFreeAndIgnoresTheRelease) {
  CoordinatorHarness h;
  h.trust->trusted = false;
  h.makeCoordinator();
  h.holdToTalk();
  ASSERT_TRUE(h.listening());
  EXPECT_TRUE(h.recognizer().isAutoStopEnabled());
  EXPECT_EQ(h.count("Hotkey fallback enabled: accessibility not trusted, using auto-stop mode"), 1u);
  h.hear();

  h.release();
  // Half a second of speech outlasts the 0.3 s tail, so a stop wrongly scheduled by the release
  // would show here.
  h.hearFor(0.5, true);
  EXPECT_EQ(h.count("Dictation stop ignored on key-up (hotkey accessibility fallback active)"), 1u);
  EXPECT_EQ(h.stopCues(), 1u) << "the release still sounds its cue";
  EXPECT_TRUE(h.listening());
  EXPECT_FLOAT_EQ(h.speakerVolume(), 0.2f) << "still lowered";

  h.hearFor(2, false);
  EXPECT_FALSE(h.listening()) << "auto-stop ends it";
  h.advance(duckRampSeconds);
  EXPECT_FLOAT_EQ(h.speakerVolume(), 0.5f);
  // The release has already played the stop cue, so the auto-stop must not play another.
  EXPECT_EQ(h.stopCues(), 1u);
}

TEST(DictationCoordinatorTest, CuesAreSkippedWithBluetoothOrSoundOffButVolumeStillDucks) {
  struct Case {
    const char* name;
    bool soundEnabled;
    std::optional<AudioDirection> bluetooth;
    // The expected number of start cues, and equally of stop cues.
    size_t cues;
  };
  const Case cases[] = {
      {"sound on, built-in devices", true, std::nullopt, 1},
      {"Bluetooth input", true, AudioDirection::input, 0},
      {"Bluetooth output", true, AudioDirection::output, 0},
      {"sound off", false, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoordinatorHarness h;
    h.desktop.defaults->set("soundEnabled", c.soundEnabled);
    // Bluetooth on either side, input or output, silences both cues. The ducker's simulated volume
    // is a separate object whose default stays the speakers, so their level can be checked in
    // every row.
    if (c.bluetooth) {
      sim::SimAudioDevice headset;
      headset.transportType = transport::bluetooth;
      h.devices->setDevice(CoordinatorHarness::headset, headset);
      h.devices->setDefault(*c.bluetooth, CoordinatorHarness::headset);
    }
    h.makeCoordinator();
    h.holdToTalk();
    h.hear();
    h.advance(duckRampSeconds);
    EXPECT_FLOAT_EQ(h.speakerVolume(), 0.2f);
    h.release();
    // Covers the 0.3 s tail and the ramp of about 0.18 s back to 0.5.
    h.advance(1);
    EXPECT_FALSE(h.listening());
    EXPECT_EQ(h.startCues(), c.cues);
    EXPECT_EQ(h.stopCues(), c.cues);
    EXPECT_FLOAT_EQ(h.speakerVolume(), 0.5f);
  }
}

TEST(DictationCoordinatorTest, StoredEngineLoadsAsDualOrLocalAI) {
  struct Case {
    // No value means the key is not set at all.
    std::optional<const char*> stored;
    SpeechEngine engine;
  };
  // Only whisper, whisperMLX and parakeetTDT load as the local engine; the other rows give Dual,
  // among them "Dual", whose capital matches no stored name. speechTranscriber loads as Dual too,
  // although it can be chosen while running.
  const Case cases[] = {
      {std::nullopt, SpeechEngine::dual},          {"speechAnalyzer", SpeechEngine::dual},
      {"speechTranscriber", SpeechEngine::dual},   {"dictation", SpeechEngine::dual},
      {"classic", SpeechEngine::dual},             {"dual", SpeechEngine::dual},
      {"whisper", SpeechEngine::parakeetTDT},      {"whisperMLX", SpeechEngine::parakeetTDT},
      {"parakeetTDT", SpeechEngine::parakeetTDT},  {"Dual", SpeechEngine::dual},
      {"", SpeechEngine::dual},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(absent)"));
    MemoryDefaults defaults;
    if (c.stored) defaults.set("speechEngine", *c.stored);
    EXPECT_EQ(loadPersistedEngine(defaults), c.engine);
  }
}

TEST(DictationCoordinatorTest, ConstructionBuildsTheTreeAndHandsOverTheStoredEngine) {
  CoordinatorHarness h;
  h.desktop.defaults->set("speechEngine", "whisperMLX");
  h.desktop.defaults->set("triggerKey", "rightOption");
  h.desktop.defaults->set("triggerKey.explicitSelection", true);
  // Created but not started, which makeCoordinator() would also do, so that the wiring can be
  // checked before any key is watched.
  auto coordinator = DictationCoordinator::create(h.coordinatorServices());
  EXPECT_EQ(coordinator->speechRecognizer()->engine(), SpeechEngine::parakeetTDT);
  EXPECT_EQ(h.desktop.defaults->string("speechEngine"), "whisperMLX") << "the stored text is left alone";
  EXPECT_EQ(coordinator->keyMonitor()->triggerKey(), TriggerKey::rightOption);
  EXPECT_EQ(h.statusBar->parts.speechRecognizer, coordinator->speechRecognizer());
  EXPECT_EQ(h.statusBar->parts.keyMonitor, coordinator->keyMonitor());
  EXPECT_EQ(h.statusBar->parts.soundPlayer, coordinator->soundPlayer());
  EXPECT_EQ(h.statusBar->parts.audioDucker, coordinator->audioDucker());
  // The fake finaliser holds the recogniser weakly, so the pointer is locked before it is
  // compared.
  EXPECT_EQ(h.finalization->recognizer.lock(), coordinator->speechRecognizer());
  EXPECT_EQ(h.keys->monitorCount(), 0u) << "nothing is watched before start";
}

// The recogniser's internal stop (here a stop phrase said twice) reaches a
// coordinator that is there (it shows the idle status) and nothing once the
// coordinator is gone.
TEST(DictationCoordinatorTest, CallbacksOutlivingTheCoordinatorDoNothing) {
  for (const bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "coordinator gone" : "coordinator there");
    CoordinatorHarness h;
    // Kept in a local and not in the harness, because a second owner there would keep the
    // coordinator alive after the reset below.
    auto coordinator = DictationCoordinator::create(h.coordinatorServices());
    coordinator->start();
    // This reference keeps the recogniser alive, and able to call back, once the coordinator is
    // gone.
    auto recognizer = coordinator->speechRecognizer();
    ASSERT_TRUE(recognizer->startListening());
    h.desktop.time->runUntilIdle();
    // Starting may already have updated the icon, so only the change from this count is compared.
    const size_t iconUpdates = h.statusBar->iconCalls.size();
    if (gone) coordinator.reset();
    for (int i = 0; i < 2; ++i) {
      h.classic->lastTask()->deliverText("stop dictation", false);
      h.desktop.time->runUntilIdle();
    }
    ASSERT_FALSE(recognizer->isListening().value());
    EXPECT_EQ(h.statusBar->iconCalls.size(), gone ? iconUpdates : iconUpdates + 1);
    EXPECT_EQ(h.linesStartingWith("Dictation cleanup applied (already stopped) via voiceCommand").size(), gone ? 0u : 1u);
    // The session was started on the recogniser directly, so the coordinator logged no start. With
    // it gone, no line beginning with "Dictation" may appear.
    EXPECT_EQ(h.linesStartingWith("Dictation").empty(), gone);
    // The stopped session goes to the finaliser the coordinator handed the recogniser.
    h.classic->lastTask()->deliverText("stop dictation", true);
    h.desktop.time->runUntilIdle();
    // Holds in both rows: the recogniser reaches the finaliser without the coordinator's help.
    EXPECT_EQ(h.finalization->calls, std::vector<uint64_t>{recognizer->sessionID()});
  }
}

}  // namespace
}  // namespace vk
