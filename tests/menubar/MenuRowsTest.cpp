/*
 * Checks that each menu row shows the state behind it and that choosing a row changes that state.
 * Tests put settings, devices or engine into the simulated desktop, build the controller, then
 * choose rows by id and compare marks, titles and hover notes with the stores, the recogniser and
 * the fakes. A choice made through the menu shows at once, while a change made behind its back
 * shows at the next opening of the top menu, which is why many tests open and close it before
 * reading a row. Work posted to the virtual clock, such as the Local AI probe and store events,
 * needs runUntilIdle() before its effect can be read.
 */
#include <gtest/gtest.h>

#include "menubar/MenuHarness.h"

namespace vk::testsupport {
namespace {

class MenuRows : public ::testing::Test {
 protected:
  // gtest makes a new fixture for each test, so nothing stored by one reaches the next. The
  // harness starts without a controller, which lets a test prepare stores, devices or the model
  // before build() reads them.
  MenuHarness h;
};

TEST_F(MenuRows, FreshInstallMarksTheDefaults) {
  h.build();
  // Nothing is stored before build(), so these marks come from the defaults alone. A changed
  // default has to be changed here too.
  const struct {
    const char* row;
    bool checked;
  } cases[] = {
      {"fillerRemoval", true}, {"numberedLists", true},     {"autoCorrection", false}, {"voiceSnippets", true},
      {"autoLearn", true},     {"accuracyOverSpeed", false}, {"soundEffects", true},   {"lowerVolume", true},
      {"mode.general", true},  {"mode.code", false},        {"ai.off", true},          {"ai.proofread", false},
      {"key.fn", true},        {"key.rightOption", false},  {"liveOutput", false},
  };
  for (const auto& c : cases) EXPECT_EQ(h.row(c.row).checked, c.checked) << c.row;
  EXPECT_EQ(h.row("aiFinalOutput").title, "AI Final Output: Off");
  EXPECT_EQ(h.row("quit").keyEquivalent, "q");
  EXPECT_EQ(h.row("autoCorrection").title, "Auto-Correction (\"actually…\")");
}

TEST_F(MenuRows, WritingModesForceTheSmartTextMarks) {
  // Both values are the opposite of their defaults, so a mode that leaves a switch alone can be
  // told from one that forces it. General and casual show the stored pair, lists off and
  // correction on; email and notes force lists on; code forces correction off.
  h.desktop.defaults->set("textProcessor.autoCorrection", true);
  h.desktop.defaults->set("textProcessor.numberedLists", false);
  h.build();
  const struct {
    const char* mode;
    bool filler, lists, correction;
  } cases[] = {
      {"general", true, false, true},
      {"casual", true, false, true},
      {"email", true, true, true},
      {"code", true, false, false},
      {"notes", true, true, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(h.statusItem->choose(std::string("mode.") + c.mode));
    // The stored mode is the bare name, without the "mode." prefix of the row id.
    EXPECT_EQ(h.storedString("textProcessor.contextMode"), c.mode);
    EXPECT_TRUE(h.row(std::string("mode.") + c.mode).checked);
    EXPECT_EQ(h.row("fillerRemoval").checked, c.filler) << c.mode;
    EXPECT_EQ(h.row("numberedLists").checked, c.lists) << c.mode;
    EXPECT_EQ(h.row("autoCorrection").checked, c.correction) << c.mode;
  }
  // The loop began with general and ended with notes, so general's mark must have been taken away
  // on the way.
  EXPECT_FALSE(h.row("mode.general").checked) << "one mode is marked";
}

TEST_F(MenuRows, SmartTextTogglesStoreTheFlippedValueTheProcessorReads) {
  h.build();
  // Each expected value is the opposite of the default, as each row is chosen once on a fresh
  // store. The flip has to start from the default in force and not from the missing key: filler
  // removal is on with nothing stored, so one choice stores false.
  const struct {
    const char* row;
    TextProcessor::Setting setting;
    const char* key;
    bool stored;
  } cases[] = {
      {"fillerRemoval", TextProcessor::Setting::fillerRemoval, "textProcessor.fillerRemoval", false},
      {"numberedLists", TextProcessor::Setting::numberedLists, "textProcessor.numberedLists", false},
      {"autoCorrection", TextProcessor::Setting::autoCorrection, "textProcessor.autoCorrection", true},
      {"voiceSnippets", TextProcessor::Setting::voiceSnippets, "textProcessor.voiceSnippets", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(h.statusItem->choose(c.row));
    EXPECT_EQ(h.storedBool(c.key), c.stored) << c.row;
    // Asks the processor itself, so a row that wrote a key the processor does not read would fail
    // here. The default general mode forces none of these four, so the effective value equals the
    // stored one.
    EXPECT_EQ(TextProcessor::isEnabled(c.setting, *h.desktop.defaults), c.stored) << c.row;
    EXPECT_EQ(h.row(c.row).checked, c.stored) << c.row;
  }
}

TEST_F(MenuRows, ForcedSwitchStillFlipsTheStoredValue) {
  // Stored value and mark part ways here: the choice turns the stored value from its default true
  // to false, while the mark shows the effective value, which email holds at true. The user's
  // choice is thus kept for a mode that does not force the switch.
  h.desktop.defaults->set("textProcessor.contextMode", "email");
  h.build();
  ASSERT_TRUE(h.statusItem->choose("fillerRemoval"));
  EXPECT_FALSE(h.storedBool("textProcessor.fillerRemoval"));
  EXPECT_TRUE(h.row("fillerRemoval").checked) << "email keeps filler removal on";
}

TEST_F(MenuRows, SwitchesOfTheRecogniserAndTheLiveComponents) {
  h.build();
  ASSERT_TRUE(h.statusItem->choose("accuracyOverSpeed"));
  // The recogniser reads the key whenever it needs it.
  EXPECT_TRUE(h.desktop.defaults->boolValue(recognizer_keys::accuracyOverSpeed));
  EXPECT_TRUE(h.row("accuracyOverSpeed").checked);

  ASSERT_TRUE(h.statusItem->choose("autoLearn"));
  EXPECT_FALSE(h.parts.appProfileStore->isAutoLearnEnabled());
  EXPECT_FALSE(h.row("autoLearn").checked);

  // This row and the sound row have two places to keep in step: the live component, which must
  // change at once, and the stored key.
  ASSERT_TRUE(h.statusItem->choose("lowerVolume"));
  EXPECT_FALSE(h.ducking->enabled);
  EXPECT_FALSE(h.storedBool("lowerVolumeEnabled"));
  EXPECT_FALSE(h.row("lowerVolume").checked);

  ASSERT_TRUE(h.statusItem->choose("soundEffects"));
  EXPECT_FALSE(h.sounds->enabled);
  EXPECT_FALSE(h.storedBool("soundEnabled"));
  EXPECT_FALSE(h.row("soundEffects").checked);

  // Whole lines are compared, but their position is free, since other lines may come before or
  // between them.
  const auto lines = h.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Companion fallback mode: accuracyOverSpeed=true"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Auto-Learn Per App: false"), lines.end());
}

TEST_F(MenuRows, BluetoothNoteFollowsTheDevicesAndTheSoundSwitch) {
  h.build();
  // The wording depends on which side is Bluetooth: input alone, output alone or both. The last
  // case repeats the devices of the one before with sounds off, so the switch alone hides the
  // note. An empty start matches any title, so the hidden cases test only the hiding.
  const struct {
    bool sounds;
    AudioDeviceID input, output;
    bool shown;
    std::string start;
  } cases[] = {
      {true, MenuHarness::builtInDevice, MenuHarness::builtInDevice, false, ""},
      {true, MenuHarness::headsetDevice, MenuHarness::builtInDevice, true, "Bluetooth microphone"},
      {true, MenuHarness::builtInDevice, MenuHarness::headsetDevice, true, "Bluetooth speakers"},
      {true, MenuHarness::headsetDevice, MenuHarness::headsetDevice, true, "Bluetooth audio"},
      {false, MenuHarness::headsetDevice, MenuHarness::headsetDevice, false, ""},
  };
  for (const auto& c : cases) {
    h.sounds->enabled = c.sounds;
    h.devices->setDefault(AudioDirection::input, c.input);
    h.devices->setDefault(AudioDirection::output, c.output);
    // Opening makes the row follow the new devices. The close is needed so that the next round's
    // opening counts as a first one again and refreshes.
    h.statusItem->open();
    h.statusItem->close();
    EXPECT_EQ(!h.row("bluetoothNote").hidden, c.shown);
    EXPECT_EQ(h.row("bluetoothNote").title.rfind(c.start, 0), 0u) << h.row("bluetoothNote").title;
  }
  // Turning sounds off from the menu hides it at once.
  h.sounds->enabled = true;
  // The last case left the headset as both input and output, so turning sounds on is enough to
  // bring the note back before the row is chosen.
  h.statusItem->open();
  ASSERT_FALSE(h.row("bluetoothNote").hidden);
  ASSERT_TRUE(h.statusItem->choose("soundEffects"));
  EXPECT_TRUE(h.row("bluetoothNote").hidden);
}

TEST_F(MenuRows, TriggerKeyChoiceGoesThroughTheMonitorAndIsStoredAsExplicit) {
  h.build();
  // The repeated key tests choosing what is already active, and the return to fn, the fake's
  // starting key, tests that a default chosen by hand is still stored as explicit.
  const char* keys[] = {"rightOption", "rightOption", "fn"};
  for (const char* key : keys) {
    ASSERT_TRUE(h.statusItem->choose(std::string("key.") + key));
    EXPECT_EQ(h.storedString("triggerKey"), key);
    EXPECT_TRUE(h.storedBool("triggerKey.explicitSelection"));
    EXPECT_TRUE(h.row(std::string("key.") + key).checked);
  }
  EXPECT_EQ(h.triggerKey->selections, (std::vector<std::string>{"rightOption", "rightOption", "fn"}))
      << "choosing the active key restarts the monitor too";
  EXPECT_FALSE(h.row("key.rightOption").checked);
}

TEST_F(MenuRows, AIModeIsSavedThroughTheProofreader) {
  h.build();
  const struct {
    const char* row;
    FinalOutputAIMode mode;
    const char* title;
  } cases[] = {
      {"ai.rewrite", FinalOutputAIMode::rewrite, "Rewrite"},
      {"ai.proofread", FinalOutputAIMode::proofread, "Proofread"},
      {"ai.off", FinalOutputAIMode::off, "Off"},
  };
  // The mode starts as off and off comes last, so each choice is a real change. The settings are
  // read back through the recogniser's own proofreader, the one that will use them.
  for (const auto& c : cases) {
    ASSERT_TRUE(h.statusItem->choose(c.row));
    EXPECT_EQ(h.recognizer->finalOutputProofreader()->loadSettings().mode, c.mode);
    EXPECT_EQ(h.row("aiFinalOutput").title, std::string("AI Final Output: ") + c.title);
    for (const char* other : {"ai.off", "ai.proofread", "ai.rewrite"})
      EXPECT_EQ(h.row(other).checked, std::string(other) == c.row) << other;
  }
}

// Keys are named as this desktop's keyboards label them, no row offers
// another platform's assistant or AI feature, and no row or alert tells of
// another platform's system (Bluetooth headsets, Live Output and the header
// of an engine still getting ready included).
TEST_F(MenuRows, NoRowOrAlertSpeaksOfAnotherPlatform) {
  // These lines bring about the states in which the conditional texts appear: a headset for the
  // Bluetooth note, and an engine that is not ready for the header. The prewarm is invalidated
  // after build() so that the header has something to wait for.
  h.devices->setDefault(AudioDirection::input, MenuHarness::headsetDevice);
  h.devices->setDefault(AudioDirection::output, MenuHarness::headsetDevice);
  h.recognizer->setEngine(SpeechEngine::speechTranscriber);
  h.build();
  h.recognizer->invalidateAnalyzerPrewarm("test", false);
  h.statusItem->open();
  h.desktop.time->runUntilIdle();
  // This and the next check guard the walk below: without the note shown and the header waiting,
  // it could pass without meeting the texts it is there for.
  ASSERT_FALSE(h.row("bluetoothNote").hidden);
  ASSERT_EQ(h.row("header").indicator, 1) << "the header shows the engine's readiness: " << h.row("header").title;
  EXPECT_EQ(h.row("key.fn").title, "Fn");
  EXPECT_EQ(h.row("key.rightOption").title, "Right Alt");
  EXPECT_EQ(h.row("siriPhrases").title, "Keyboard Shortcut for Dictation…");
  const char* const words[] = {"Right Option", "Option key",        "Globe",          "Siri",
                               "Apple",        "Shortcuts",         "macOS",          "your Mac",
                               "overlay",      "SpeechTranscriber", "SpeechAnalyzer", "DictationTranscriber",
                               "SFSpeech"};
  // Matching is by case-sensitive substring, so "SFSpeech" also catches longer names that contain
  // it.
  auto speaksOfAnotherPlatform = [&](const std::string& text) {
    for (const char* word : words)
      if (text.find(word) != std::string::npos) return true;
    return false;
  };
  // A std::function because the walk calls itself by name, which a plain lambda cannot do. It
  // captures itself by reference, so it must not outlive this test. Hidden rows and submenus at
  // every depth are checked too.
  std::function<void(const MenuRow&)> walk = [&](const MenuRow& r) {
    EXPECT_FALSE(speaksOfAnotherPlatform(r.title)) << r.id << ": " << r.title;
    EXPECT_FALSE(speaksOfAnotherPlatform(r.hoverNote)) << r.id << ": " << r.hoverNote;
    for (const auto& child : r.children) walk(child);
  };
  walk(h.statusItem->menu());
  h.statusItem->close();

  // Live Output is off at first, so choosing the row raises the confirming alert. It is left
  // unanswered, as only its text is read.
  ASSERT_TRUE(h.statusItem->choose("liveOutput"));
  ASSERT_FALSE(h.alerts->shown.empty());
  const AlertRequest& alert = h.alerts->shown.back();
  EXPECT_FALSE(speaksOfAnotherPlatform(alert.message + alert.informativeText)) << alert.informativeText;
  EXPECT_NE(alert.informativeText.find("IBus"), std::string::npos) << alert.informativeText;
  EXPECT_NE(h.row("liveOutput").hoverNote.find("IBus"), std::string::npos) << h.row("liveOutput").hoverNote;
}

TEST_F(MenuRows, WithoutAnOnDeviceModelTheAIRowSaysSoAndOffersNoMode) {
  // The cast is unchecked and relies on the services holding the simulated model. Changing its
  // availability before build() makes the very first rows show it.
  auto model = std::static_pointer_cast<sim::SimLanguageModel>(h.recognizer->services().languageModel);
  model->availabilityValue = LanguageModelAvailability::unavailable(LanguageModelUnavailableReason::deviceNotEligible);
  h.build();
  const MenuRow& ai = h.row("aiFinalOutput");
  EXPECT_EQ(ai.title, "AI Final Output: no on-device language model here");
  EXPECT_FALSE(ai.enabled) << "its modes would only ever report the model unavailable";
  EXPECT_FALSE(h.statusItem->choose("aiFinalOutput"));

  // A model that is only getting ready is still offered.
  model->availabilityValue = LanguageModelAvailability::unavailable(LanguageModelUnavailableReason::modelNotReady);
  // The availability changed without any row being chosen, so the menu is opened to make the row
  // read it again.
  h.statusItem->open();
  EXPECT_TRUE(h.row("aiFinalOutput").enabled);
  EXPECT_EQ(h.row("aiFinalOutput").title, "AI Final Output: Off");
}

TEST_F(MenuRows, EngineRowsFollowTheRecogniser) {
  // The engine rows are not one for each engine: parakeetTDT is what the Local AI row stands for,
  // and classic marks neither of these two.
  const struct {
    SpeechEngine engine;
    bool dual, localAI;
  } cases[] = {
      {SpeechEngine::dual, true, false},
      {SpeechEngine::parakeetTDT, false, true},
      {SpeechEngine::classic, false, false},
  };
  h.build();
  for (const auto& c : cases) {
    h.recognizer->setEngine(c.engine);
    h.statusItem->open();
    h.statusItem->close();
    EXPECT_EQ(h.row("engine.dual").checked, c.dual) << rawValue(c.engine);
    EXPECT_EQ(h.row("engine.localAI").checked, c.localAI) << rawValue(c.engine);
  }
}

TEST_F(MenuRows, ChoosingDualSetsTheEngineAndStoresIt) {
  h.build();
  // Moves away from dual first, so that the choice has something to change and the mark cannot be
  // left over from an earlier state.
  h.recognizer->setEngine(SpeechEngine::classic);
  ASSERT_TRUE(h.statusItem->choose("engine.dual"));
  EXPECT_EQ(h.recognizer->engine(), SpeechEngine::dual);
  EXPECT_EQ(h.storedString("speechEngine"), "dual");
  EXPECT_TRUE(h.row("engine.dual").checked);
}

TEST_F(MenuRows, LocalAIWithoutABackendKeepsTheEngineAndSaysSo) {
  h.localAIInstalled = false;
  h.build();
  h.recognizer->setEngine(SpeechEngine::dual);
  ASSERT_TRUE(h.statusItem->choose("engine.localAI"));
  EXPECT_EQ(h.recognizer->engine(), SpeechEngine::dual);
  // An empty optional means the key is missing: neither setEngine() nor the refused choice stored
  // an engine. A stored one here would mean the refusal had still been remembered.
  EXPECT_FALSE(h.storedString("speechEngine"));
  EXPECT_FALSE(h.row("engine.localAI").checked);
  EXPECT_TRUE(h.alerts->hasPending());
  EXPECT_TRUE(h.row("localAI.remove").hidden);
}

TEST_F(MenuRows, LocalAIRowsFollowTheBackendProbe) {
  const struct {
    // No value means that the services get no Local AI jobs at all, while false means that a probe
    // ran and found nothing. Both must look the same to the user: no row to remove the model, and
    // a note that speaks of installing.
    std::optional<bool> installed;
    bool removeShown;
    std::string note;
  } cases[] = {
      {std::nullopt, false, "Use the optional Vantrel Kesto local AI model. If it is not installed yet"},
      {false, false, "Use the optional Vantrel Kesto local AI model. If it is not installed yet"},
      {true, true, "Use the optional Vantrel Kesto local AI model."},
  };
  for (const auto& c : cases) {
    MenuHarness m;
    m.localAIInstalled = c.installed;
    m.build();
    EXPECT_EQ(m.controller->localAIBackendInstalled(), c.installed.value_or(false));
    EXPECT_EQ(!m.row("localAI.remove").hidden, c.removeShown);
    EXPECT_EQ(m.row("localAI.remove").enabled, c.removeShown);
    EXPECT_EQ(m.row("localAI.remove").title, "Remove Local AI Model");
    EXPECT_EQ(m.row("engine.localAI").hoverNote.rfind(c.note, 0), 0u) << m.row("engine.localAI").hoverNote;
    // Comparing the optional with true is false for no value as well, so only the installed case
    // goes on to choose the engine.
    if (c.installed == true) {
      ASSERT_TRUE(m.statusItem->choose("engine.localAI"));
      EXPECT_EQ(m.recognizer->engine(), SpeechEngine::parakeetTDT);
      EXPECT_EQ(m.storedString("speechEngine"), "parakeetTDT");
    }
  }
}

// The probe may take seconds: choosing Local AI before it answered never runs
// it on the main thread; the row says it is checking and the choice waits.
TEST_F(MenuRows, LocalAIChosenBeforeTheProbeAnsweredWaitsForIt) {
  const struct {
    bool installed;
    SpeechEngine engine;
    bool alert;
  } cases[] = {{true, SpeechEngine::parakeetTDT, false}, {false, SpeechEngine::dual, true}};
  for (const auto& c : cases) {
    MenuHarness m;
    m.localAIInstalled = c.installed;
    // Without settling, the probe is still queued on the virtual clock, which is the moment under
    // test. Dual is then set so that a change of engine can only come from the waiting choice.
    m.build(false);
    m.recognizer->setEngine(SpeechEngine::dual);
    ASSERT_TRUE(m.statusItem->choose("engine.localAI"));
    EXPECT_EQ(m.localAIProbes, 0) << "nothing probed on the main thread";
    EXPECT_EQ(m.row("engine.localAI").title, "Vantrel Kesto Local AI (Optional, checking…)");
    EXPECT_EQ(m.recognizer->engine(), SpeechEngine::dual);
    m.desktop.time->runUntilIdle();
    // One probe serves both the construction and the waiting choice. Its answer then decides:
    // installed switches to parakeetTDT without an alert, not installed keeps dual and raises one.
    EXPECT_EQ(m.localAIProbes, 1);
    EXPECT_EQ(m.recognizer->engine(), c.engine);
    EXPECT_EQ(m.alerts->hasPending(), c.alert);
    EXPECT_EQ(m.row("engine.localAI").title, "Vantrel Kesto Local AI (Most Accurate, Optional)");
  }
}

TEST_F(MenuRows, InstallProgressRetitlesTheLocalAIRow) {
  h.build();
  h.controller->setLocalAIInstallStatusText("Downloading 40%");
  EXPECT_EQ(h.row("engine.localAI").title, "Vantrel Kesto Local AI (Most Accurate, Optional)")
      << "no install action runs";
}

TEST_F(MenuRows, EditorRowsCountTheStores) {
  // The first list holds the manual terms and the second the learned ones, which gives the 3 and 2
  // in the title below.
  h.parts.vocabularyStore->replaceTerms({"Kesto", "Vantrel", "Pocketsphinx"}, {"Xvfb", "trayer"});
  h.parts.snippetStore->replaceSnippets({{"00000000-0000-4000-8000-000000000001", "sig", "Best, K."}});
  h.desktop.time->runUntilIdle();
  h.build();
  EXPECT_EQ(h.row("vocabulary").title, "Edit Vocabulary (3 manual, 2 learned)...");
  EXPECT_EQ(h.row("snippets").title, "Edit Snippets (1)...");
  // A term learned later retitles the row through the store's change events.
  ASSERT_TRUE(h.parts.vocabularyStore->learnTerm("Debian", std::nullopt));
  // The change event reaches the controller only when the queue runs. The menu is not opened, so
  // the learned count goes from 2 to 3 through the event alone.
  h.desktop.time->runUntilIdle();
  EXPECT_EQ(h.row("vocabulary").title, "Edit Vocabulary (3 manual, 3 learned)...");
}

TEST_F(MenuRows, LiveOutputNeedsConfirmingOnlyToTurnOn) {
  h.build();
  // Button 1 declines and button 0 confirms. The refusal comes first because it leaves the setting
  // off, so the second round is asked again; the other order would turn it off without a question.
  const struct {
    size_t button;
    bool stored;
  } answers[] = {{1, false}, {0, true}};
  for (const auto& a : answers) {
    ASSERT_TRUE(h.statusItem->choose("liveOutput"));
    EXPECT_FALSE(h.recognizer->isLiveOutputEnabled()) << "nothing changes before the answer";
    ASSERT_TRUE(h.alerts->hasPending());
    EXPECT_EQ(h.alerts->shown.back().message, "Enable Live Output?");
    h.alerts->answer(a.button);
    EXPECT_EQ(h.recognizer->isLiveOutputEnabled(), a.stored);
    EXPECT_EQ(h.row("liveOutput").checked, a.stored);
  }
  // The last answer left Live Output on, so this choice takes the path that turns it off.
  ASSERT_TRUE(h.statusItem->choose("liveOutput"));
  EXPECT_FALSE(h.alerts->hasPending()) << "turning off asks nothing";
  EXPECT_FALSE(h.recognizer->isLiveOutputEnabled());
  EXPECT_FALSE(h.row("liveOutput").checked);
}

TEST_F(MenuRows, OpeningTheMenuShowsSettingsChangedElsewhere) {
  h.build();
  // Written straight to the store after build(), so the rows still show the old state until the
  // menu is opened.
  h.desktop.defaults->set("speechRecognizer.accuracyOverSpeed", true);
  h.desktop.defaults->set("textProcessor.contextMode", "code");
  h.desktop.defaults->set("speechRecognizer.liveOutputEnabled", true);
  h.statusItem->open();
  EXPECT_TRUE(h.row("accuracyOverSpeed").checked);
  EXPECT_TRUE(h.row("mode.code").checked);
  EXPECT_TRUE(h.row("liveOutput").checked);
  // Code mode forces correction off, which agrees with its default, so the mark must stay away
  // after the refresh.
  EXPECT_FALSE(h.row("autoCorrection").checked);
}

TEST_F(MenuRows, DisabledAndHiddenRowsCannotBeChosen) {
  h.build();
  // choose() answers false when a row cannot be chosen. The header is no action, the remove row is
  // hidden without a backend, and no dictation was stored that the first recent row could offer.
  EXPECT_FALSE(h.statusItem->choose("header"));
  EXPECT_FALSE(h.statusItem->choose("localAI.remove"));
  EXPECT_FALSE(h.statusItem->choose("recent.0"));
}

}  // namespace
}  // namespace vk::testsupport
