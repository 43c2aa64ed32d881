#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "FinalizationHarness.h"
#include "DualHarness.h"
#include "core/WordHelpers.h"
#include "recognition/dual/DualPath.h"

// Dual sessions on the simulated desktop: both recognisers on one tap, the
// start's attempts, format settling and seed replay, the classic side's
// results, and whole dictations through the decision to the inserted text.

namespace vk::testsupport {
namespace {

using ::testing::HasSubstr;

constexpr double micRate = 48000;
constexpr size_t framesPerBuffer = 512;
constexpr AudioDeviceID microphoneID = DualHarness::microphoneID;

TEST(DualSessionTest, OneTapFeedsBothRecognisers) {
  struct Case {
    const char* name;
    bool classicAvailable;
  };
  for (const Case& c : {Case{"both recognisers", true}, Case{"no classic recogniser", false}}) {
    SCOPED_TRACE(c.name);
    DualHarness h;
    if (!c.classicAvailable) h.classic->availableLocales.clear();
    ASSERT_TRUE(h.start());
    EXPECT_FALSE(h.r->session()->dual()->isClassicOnly());
    ASSERT_TRUE(h.analyzer());
    const TranscriberModule& module = h.analyzer()->module();
    EXPECT_EQ(module.kind, TranscriberKind::dictation);
    EXPECT_EQ(module.locale.identifier(), "en-us");
    EXPECT_TRUE(module.punctuation && module.alternativeTranscriptions && module.audioTimeRange &&
                module.transcriptionConfidence && module.volatileResults);
    EXPECT_TRUE(h.analyzer()->started());
    EXPECT_EQ(h.count("Dual: primary transcriber started"), 1u);
    EXPECT_EQ(h.count("DUAL_START_BEGIN session=1 attempt=1 enginePtr=0x"), 1u);
    EXPECT_EQ(h.field("DUAL_START_BEGIN", "clmSecondary"), "false");
    EXPECT_EQ(h.count("DUAL_START_END session=1 attempt=1 startOK=true isRunning=true startLatencyMs="), 1u);
    EXPECT_EQ(h.count("DUAL_SEED_REPLAY_SKIP session=1 attempt=1 strategy=unavailable reason=empty_ring"), 1u);
    EXPECT_EQ(h.count("Dual: classic recogniser unavailable, running primary only"), c.classicAvailable ? 0u : 1u);
    EXPECT_EQ(h.classic->tasks().size(), c.classicAvailable ? 1u : 0u);
    if (c.classicAvailable) {
      const auto& options = h.task()->request()->options;
      EXPECT_TRUE(options.shouldReportPartialResults && options.requiresOnDeviceRecognition && options.addsPunctuation);
      EXPECT_EQ(options.taskHint, SpeechTaskHint::dictation);
    }
    EXPECT_TRUE(h.hasDeviceListeners());

    for (int i = 0; i < 64; ++i) h.hear();
    EXPECT_EQ(h.analyzer()->input()->appendedCount(), 64u);
    if (c.classicAvailable) {
      EXPECT_EQ(h.task()->request()->audio()->appendedCount(), 64u);
    }
    EXPECT_EQ(h.captureActiveCount, 1);
    EXPECT_EQ(h.count("DUAL_TAP_FIRST session=1 attempt=1 sinceStartMs="), 1u);
    EXPECT_EQ(h.count("DUAL_TAP_SECOND session=1 attempt=1 "), 1u);
    EXPECT_EQ(h.count("DUAL_SPEECH_FIRST session=1 attempt=1 sinceStartMs=0 tapIndex=1 "), 1u);
    const auto heartbeats = h.linesStartingWith("DUAL_TAP_HEARTBEAT ");
    ASSERT_EQ(heartbeats.size(), 1u);
    EXPECT_THAT(heartbeats[0], HasSubstr("session=1 attempt=1 bufferCount=64 speechFrames=64 primaryYields=64 classicAppends=" +
                                         std::string(c.classicAvailable ? "64" : "0") + " avgRMS="));
  }
}

TEST(DualSessionTest, AStartWithoutAPreWarmedFormatGoesColdAndComesBackToDual) {
  DualHarness h;
  h.r->invalidateAnalyzerPrewarm("test", false);
  h.desktop.time->runUntilIdle();
  ASSERT_FALSE(h.r->isAnalyzerReady());
  ASSERT_TRUE(h.start());
  EXPECT_EQ(h.count("Dual startup: analyzer not ready, falling back to classic-only session"), 1u)
      << "without a ready analyzer Dual runs the classic recogniser alone";
  EXPECT_TRUE(h.r->session()->dual()->isClassicOnly());
}

TEST(DualSessionTest, AReplacedAttemptsResultsAreDroppedOnce) {
  DualHarness h;
  ASSERT_TRUE(h.start());
  auto firstTask = h.task();
  // The microphone delivers nothing: the startup probe retries the capture
  // after its cooldown, as the session's second attempt.
  h.advance(0.45);
  ASSERT_EQ(h.count("DUAL_RECOVERY_TRIGGER session=1 reason=no_tap_buffers"), 1u);
  h.advance(0.34);
  EXPECT_EQ(h.count("DUAL_START_BEGIN session=1 attempt=2 "), 1u);
  EXPECT_EQ(h.r->session()->dual()->activeAttempt(), 2);
  EXPECT_NE(h.task(), firstTask);

  // Results the first attempt's recogniser still had under way.
  firstTask->deliverTextAfterCancel("an old attempt heard this", false);
  firstTask->deliverTextAfterCancel("an old attempt heard this too", false);
  h.desktop.time->runUntilIdle();
  EXPECT_EQ(h.count("DUAL_RESULT_DROPPED_STALE_CLASSIC session=1 attempt=1 activeAttempt=2 isListening=true"), 1u);
  EXPECT_EQ(h.r->session()->dual()->classicText(), "");

  h.say("the new attempt heard this");
  EXPECT_EQ(h.r->session()->dual()->classicText(), "the new attempt heard this");
  h.hear();
  EXPECT_EQ(h.count("DUAL_TAP_FIRST session=1 attempt=2 "), 1u);
}

// A soft retry resets the attempt's records and leaves its tap on until the
// retry's own goes on: what the tap still hears meanwhile, or had under way,
// reaches the retry ahead of its live audio. Every buffer the microphone
// delivered reaches one attempt's recognisers, never neither.
TEST(DualSessionTest, ASoftRetryHandsWhatTheOldTapStillHeardToTheRetry) {
  struct Case {
    const char* name;
    size_t beforeTheTapGoes;  // delivered between the reset and the tap's removal
    bool underWay;            // one more buffer, taken up then and handed over after the removal
  };
  const Case cases[] = {
      {"nothing in between", 0, false},
      {"buffers before the tap goes", 3, false},
      {"a buffer under way as the tap goes", 0, true},
      {"both", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DualHarness h;
    ASSERT_TRUE(h.start());
    const auto oldTask = h.task();
    const auto oldAnalyzer = h.analyzer();
    const auto engine = h.audioEngine();
    std::function<void()> inFlight;
    h.r->setOnRecoveryWillRestart([&] {
      if (c.beforeTheTapGoes > 0) engine->deliver(c.beforeTheTapGoes);
      if (c.underWay) inFlight = engine->takeBufferInFlight();
    });
    // The microphone delivers nothing at first: the startup probe retries.
    h.advance(0.45);
    ASSERT_EQ(h.count("DUAL_ENGINE_SOFT_RESET session=1 attempt=1 reason=no_tap_buffers"), 1u);
    ASSERT_TRUE(engine->hasTap()) << "the replaced attempt's tap hears on through the cooldown";
    if (c.underWay) {
      ASSERT_TRUE(inFlight);
      inFlight();
    }
    h.advance(0.34);
    ASSERT_EQ(h.r->session()->dual()->activeAttempt(), 2);
    ASSERT_NE(h.task(), oldTask);
    for (int i = 0; i < 5; ++i) h.hear();

    const size_t delivered = c.beforeTheTapGoes + (c.underWay ? 1 : 0) + 5;
    EXPECT_EQ(oldTask->request()->audio()->appendedCount() + h.task()->request()->audio()->appendedCount(), delivered);
    EXPECT_EQ(oldAnalyzer->input()->appendedCount() + h.analyzer()->input()->appendedCount(), delivered);
    EXPECT_EQ(h.count("DUAL_RETRY_REPLAY session=1 attempt=2 "), delivered > 5 ? 1u : 0u);
  }
}

TEST(DualSessionTest, AHoldsSeedIsReplayedIntoBothRecognisersBeforeTheLiveAudio) {
  DualHarness h;
  h.r->prepareForHotkeyHold();
  h.desktop.time->runUntilIdle();
  std::vector<float> speech = sim::sineWave(300, 0.3f, 1.0, micRate);
  speech.resize(speech.size() / framesPerBuffer * framesPerBuffer);
  h.microphone->queue(speech);
  h.audioEngine()->deliver(speech.size() / framesPerBuffer);
  h.advance(0.35);
  h.clearLines();

  ASSERT_TRUE(h.start());
  EXPECT_EQ(h.count("DUAL_PRECAPTURE_ADOPTED session=1 attempt=1"), 1u);
  const int samples = std::stoi(h.field("DUAL_SEED_REPLAY session=1 attempt=1 strategy=anchored ", "samples"));
  const int chunks = (samples + 511) / 512;
  EXPECT_GT(samples, 0);
  EXPECT_EQ(h.field("DUAL_SEED_REPLAY ", "chunks"), std::to_string(chunks));
  EXPECT_EQ(h.field("DUAL_SEED_REPLAY ", "hasClassic"), "true");
  EXPECT_EQ(h.count("DUAL_SEED_REPLAY_DONE session=1 attempt=1 primaryYields=" + std::to_string(chunks) +
                    " classicAppends=" + std::to_string(chunks)),
            1u);
  EXPECT_TRUE(h.audioEngine()->hasTap());

  h.hear();
  EXPECT_EQ(h.analyzer()->input()->appendedCount(), static_cast<size_t>(chunks) + 1);
  const auto classicAudio = h.task()->request()->audio()->takeAll();
  ASSERT_EQ(classicAudio.size(), static_cast<size_t>(chunks) + 1);
  EXPECT_EQ(classicAudio.front()->format(), AudioFormat::float32(16000, 1)) << "the seed goes first";
  EXPECT_EQ(classicAudio.back()->format().sampleRate, micRate) << "then the live audio";
}

// Making the classic recogniser is what loads its model: a hold asks for it
// as the key goes down, before the session starts.
TEST(DualSessionTest, AHoldAsksForTheClassicRecogniserBeforeTheSession) {
  DualHarness h;
  EXPECT_TRUE(h.classic->requestedLocales().empty()) << "an idle program loads no classic model";
  h.r->prepareForHotkeyHold();
  h.desktop.time->runUntilIdle();
  EXPECT_EQ(h.classic->requestedLocales(), std::vector<std::string>{"en-us"});
  EXPECT_TRUE(h.classic->tasks().empty());
}

TEST(DualSessionTest, TheMicrophoneFormatIsSettledBeforeTheTap) {
  struct Case {
    const char* name;
    uint32_t transport;
    std::optional<double> nominal;
    double mic;
    std::optional<double> stream;
    double rateAfterSettle;  // the microphone's rate from 0.1 s into the start
    std::vector<std::string> lines;
    std::vector<std::string> absent;
    bool staleAccepted;
  };
  const uint32_t bt = transport::bluetooth, usb = transport::usb, builtIn = transport::builtIn;
  const Case cases[] = {
      {"matching built-in microphone", builtIn, 48000, 48000, {}, 48000, {},
       {"DUAL_FORMAT_", "DUAL_BT_"}, false},
      {"under a hertz apart", builtIn, 44100, 44100.4, {}, 44100.4, {}, {"DUAL_FORMAT_"}, false},
      {"USB microphone at the output's rate", usb, 44100, 48000, {}, 48000,
       {"DUAL_FORMAT_MISMATCH session=1 attempt=1 micSR=48000.0 inputNominalSR=44100.0",
        "DUAL_FORMAT_OUTPUT_DEVICE_ACCEPTED session=1 attempt=1 micSR=48000.0 inputNominalSR=44100.0 "
        "reason=output_device_rate"},
       {"DUAL_FORMAT_BT_", "DUAL_FORMAT_RESOLVED"}, true},
      {"Bluetooth headset that stays wrong", bt, 16000, 48000, {}, 48000,
       {"DUAL_FORMAT_BT_STALE_ACCEPTED session=1 attempt=1 micSR=48000.0 inputNominalSR=16000.0"}, {}, false},
      {"Bluetooth headset that comes right", bt, 16000, 48000, {}, 16000,
       {"DUAL_FORMAT_RESOLVED_AFTER_SETTLE session=1 attempt=1 micSR=16000.0"}, {}, false},
      {"Bluetooth headset with matching rates", bt, 16000, 16000, 24000, 16000,
       {"DUAL_BT_SETTLE_RESET session=1 attempt=1 postResetMicSR=16000.0 enginePtr=0x",
        "DUAL_BT_STREAM_DIVERGENCE session=1 attempt=1 micSR=16000.0 streamSR=24000.0 (using mic format for installTap)",
        "DUAL_SEED_REPLAY_SKIP session=1 attempt=1 strategy=unavailable reason=empty_ring"},
       {"DUAL_FORMAT_"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DualHarness h;
    h.useDevices(c.transport, c.nominal, c.mic, c.stream);
    auto change = h.desktop.time->asyncAfter(0.1, [&h, rate = c.rateAfterSettle] {
      h.microphone->setFormat(AudioFormat::float32(rate, 1));
    });
    ASSERT_TRUE(h.start());
    // A Bluetooth route is given its moment to settle.
    h.advance(0.2);
    for (const auto& line : c.lines) EXPECT_EQ(h.count(line), 1u) << line;
    for (const auto& prefix : c.absent) EXPECT_EQ(h.count(prefix), 0u) << prefix;
    EXPECT_EQ(h.r->session()->dual()->formatStaleAccepted(), c.staleAccepted);
    EXPECT_EQ(h.count("DUAL_START_END session=1 attempt=1 startOK=true"), 1u);
    EXPECT_TRUE(h.audioEngine()->hasTap());
  }
}

TEST(DualSessionTest, AStopDuringTheBluetoothSettleLeavesTheMicrophoneOff) {
  DualHarness h;
  h.useDevices(transport::bluetooth, 16000, 48000);
  auto stop = h.desktop.time->asyncAfter(0.1, [&h] { h.r->stopListening(); });
  ASSERT_TRUE(h.start());
  EXPECT_EQ(h.count("DUAL_FORMAT_MISMATCH session=1 attempt=1 "), 1u);
  h.advance(0.2);
  EXPECT_FALSE(h.r->isListening().value());
  EXPECT_EQ(h.count("Dual: session 1 ended during the Bluetooth settle; capture not started"), 1u);
  EXPECT_EQ(h.count("DUAL_START_END"), 0u);
  EXPECT_EQ(h.count("DUAL_FORMAT_BT_STALE_ACCEPTED"), 0u);
  auto engine = h.audioEngine();
  EXPECT_FALSE(engine && engine->isRunning()) << "the microphone stays off";
  EXPECT_FALSE(engine && engine->hasTap());

  // The stop path still ends the session.
  h.advance(5);
  EXPECT_FALSE(h.finalization->calls.empty());
}

TEST(DualSessionTest, ADeviceChangeDuringASessionIsLoggedWithItsAttempt) {
  DualHarness h;
  h.useDevices(transport::builtIn, 48000, 48000);
  ASSERT_TRUE(h.start());
  sim::SimAudioDevice headset;
  headset.name = "Headset";
  headset.transportType = transport::bluetooth;
  headset.inputChannels = std::vector<uint32_t>{1};
  headset.nominalSampleRate = 16000;
  h.devices->setDevice(7, headset);
  h.devices->setDefault(AudioDirection::input, 7);
  h.desktop.time->runUntilIdle();
  const auto changes = h.linesStartingWith("DUAL_DEVICE_CHANGE session=1 attempt=1 event=default_input_changed ");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_THAT(changes[0], HasSubstr("inputDeviceName=Headset"));

  h.stop();
  EXPECT_FALSE(h.hasDeviceListeners()) << "the stop drops the listeners";
  h.devices->setDefault(AudioDirection::input, microphoneID);
  h.desktop.time->runUntilIdle();
  EXPECT_EQ(h.count("DUAL_DEVICE_CHANGE "), 1u);
}

// MARK: classic results

TEST(DualSessionTest, ClassicResetsAreDetectedHintedAndStitchedOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> results;
    std::vector<std::string> hints;
    std::string stitched;
  };
  const std::string forty = "one two three four five six seven eights";  // 40 characters
  const Case cases[] = {
      {"short old text", {"123456789", "ab"}, {}, ""},
      {"forty then nineteen", {forty, "next words are here"}, {"next"}, forty},
      {"forty then twenty", {forty, "next words are here!"}, {}, ""},
      {"a hint of letters only", {forty, "3D-printing rocks"}, {"dprinting"}, forty},
      {"the same transcript discarded twice",
       {forty, "again", forty, "again"},
       {"again", "again"},
       forty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DualHarness h;
    ASSERT_TRUE(h.start());
    for (const auto& text : c.results) h.say(text);
    const RecognitionSession& s = *h.r->session();
    EXPECT_EQ(s.dual()->classicResetHints(), c.hints);
    EXPECT_EQ(s.dual()->classicStitchedText(), c.stitched);
    EXPECT_EQ(s.dual()->classicText(), c.results.back());
    EXPECT_EQ(h.count("Dual/Classic: reset detected ("), c.hints.size());
  }
}

TEST(DualSessionTest, ClassicEventLinesThinOutAfterTheThird) {
  DualHarness h;
  ASSERT_TRUE(h.start());
  for (int i = 1; i <= 30; ++i) h.say("result " + std::to_string(i));
  h.say("the final words", true);
  std::vector<std::string> indices;
  for (const auto& line : h.linesStartingWith("DUAL_RESULT_EVENT_CLASSIC session=1 attempt=1 ")) {
    std::smatch match;
    std::regex_search(line, match, std::regex("idx=(\\d+) isFinal=(\\w+)"));
    indices.push_back(match[1].str() + (match[2].str() == "true" ? "f" : ""));
  }
  EXPECT_EQ(indices, (std::vector<std::string>{"1", "2", "3", "10", "20", "30", "31f"}));
  EXPECT_EQ(h.count("DUAL_RESULT_FIRST_CLASSIC session=1 attempt=1 "), 1u);
  EXPECT_EQ(h.r->session()->dual()->attemptClassicResultCount(), 31);
}

TEST(DualSessionTest, TheFirstCapsTriggerWordIsCachedWithItsNeighbours) {
  struct Case {
    const char* name;
    std::vector<std::string> results;
    std::optional<CachedCapsTrigger> cached;
    std::string capsHint;
  };
  const Case cases[] = {
      {"a trigger inside", {"He said NASA, not NO."}, CachedCapsTrigger{"NASA,", "said", "not"}, "He said NASA, not NO."},
      {"two capital letters", {"OK, I am IN."}, CachedCapsTrigger{"IN.", "am", std::nullopt}, "OK, I am IN."},
      {"only exceptions", {"I am OK."}, std::nullopt, ""},
      {"first word, then a later trigger",
       {"NASA launched", "then ESA followed"},
       CachedCapsTrigger{"NASA", std::nullopt, "launched"},
       "then ESA followed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DualHarness h;
    ASSERT_TRUE(h.start());
    for (const auto& text : c.results) h.say(text);
    EXPECT_EQ(h.r->session()->caps().trigger(), c.cached);
    EXPECT_EQ(h.r->session()->dual()->classicCapsHint(), c.capsHint);
  }
}

TEST(DualSessionTest, ClassicPartialsShowOnlyUntilThePrimarySpeaks) {
  DualHarness h;
  ASSERT_TRUE(h.start());
  h.say("hello from classic");
  EXPECT_EQ(h.r->previewText(), "hello from classic");
  h.primary("hello from the primary");
  EXPECT_EQ(h.r->previewText(), "hello from the primary");
  // A classic partial whose preview block is still queued when the primary speaks shows nothing.
  h.task()->deliverText("classic again", false);
  h.analyzer()->deliverText("the primary again", false);
  h.desktop.time->runUntilIdle();
  EXPECT_EQ(h.r->previewText(), "the primary again");
  EXPECT_EQ(h.r->session()->dual()->classicText(), "classic again");
}

TEST(DualSessionTest, AFinalClassicResultAfterTheStopFinalisesOnlyWhenThePrimaryIsEmpty) {
  struct Case {
    const char* name;
    std::optional<std::string> primary;
    bool immediate;
  };
  for (const Case& c : {Case{"primary empty", std::nullopt, true}, Case{"primary has text", "hello there", false}}) {
    SCOPED_TRACE(c.name);
    DualHarness h;
    ASSERT_TRUE(h.start());
    if (c.primary) h.primary(*c.primary);
    h.stop();
    h.say("hello there friend", true);
    EXPECT_EQ(h.count("DUAL_RESULT_AFTER_STOP_CLASSIC session=1 attempt=1 "), 1u);
    EXPECT_EQ(h.count("Dual/Classic isFinal, finalizing immediately (primary empty)"), c.immediate ? 1u : 0u);
    EXPECT_EQ(h.count("Dual/Classic isFinal (log only, primary drives paste)"), c.immediate ? 0u : 1u);
    EXPECT_EQ(h.finalization->finalized.size(), c.immediate ? 1u : 0u);
    if (c.immediate) {
      EXPECT_EQ(h.r->session()->dual()->immediateFinalizeText(), "hello there friend");
    }
  }
}

// MARK: whole dictations

// The real finalisation behind a real Dual session.
struct DualDictationHarness : FinalizationHarness {
  DualDictationHarness() : FinalizationHarness(SpeechEngine::dual) {
    r->prewarmSpeechAnalyzer(*r->prewarmProfile(SpeechEngine::dual));
    desktop.time->runUntilIdle();
  }
  std::shared_ptr<sim::SimSpeechAnalyzer> analyzer() const { return analysis->lastAnalyzer(); }
  std::shared_ptr<sim::SimClassicTask> task() const { return classic->lastTask(); }
  void run() { desktop.time->runUntilIdle(); }
  // Terms the user typed in, whose model the classic recogniser gets soon after the start.
  void typeInTerms(const std::vector<std::string>& terms) {
    parts.vocabularyStore->replaceTerms(terms, {});
    builder->exportSeconds = 0.1;
  }
};

TEST(DualSessionTest, EachSideCanWinThroughToTheInsertedTextAndTheRecord) {
  struct Case {
    const char* name;
    std::optional<std::string> primary;
    double confidence;
    std::string classic;
    std::string selected;
    std::string reason;
    std::string inserted;
    std::vector<std::string> vocabulary = {};
  };
  const Case cases[] = {
      {"a sure primary", "meet me at the station at noon", 0.95, "meet me at this station and noon", "primary",
       "confidence_high", "eet me at the station at noon"},
      // Only the classic side can say the user's word; a sure primary without it gives way.
      {"a sure primary without the user's word", "we deploy cooper net is today", 0.95, "we deploy Kubernetes today",
       "classic", "classic_vocabulary_terms", "e deploy Kubernetes today", {"Kubernetes"}},
      {"an unsure primary", "me tee at this nation and new", 0.1, "meet me at the station at noon", "classic",
       "confidence_abysmal", "eet me at the station at noon"},
      {"a silent primary", std::nullopt, 0, "meet me at the station at noon", "classic", "primary_empty",
       "eet me at the station at noon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DualDictationHarness h;
    if (!c.vocabulary.empty()) h.typeInTerms(c.vocabulary);
    ASSERT_TRUE(h.r->startListening());
    h.desktop.time->advance(0.2);
    h.run();
    ASSERT_EQ(h.loggedCount("DUAL_START_END session=1 attempt=1 startOK=true"), 1u);
    if (c.primary) {
      h.analyzer()->deliver(primaryResult(*c.primary, c.confidence, false));
      h.run();
    }
    h.task()->deliverText(c.classic, false);
    h.run();
    h.r->stopListening();
    h.run();
    h.task()->deliverText(c.classic, true);
    if (c.primary) h.analyzer()->deliver(primaryResult(*c.primary, c.confidence, true));
    h.run();
    // A silent primary waits for the safety timer; then insertion and the clipboard restore.
    h.desktop.time->advance(5.0);

    const auto final = h.linesStartingWith("Dual FINAL | Primary: '");
    ASSERT_EQ(final.size(), 1u);
    EXPECT_THAT(final[0], HasSubstr("' | Secondary: '" + c.classic + "'"));
    EXPECT_EQ(h.loggedCount("Dual decision: useClassic=" + std::string(c.selected == "classic" ? "true" : "false") +
                            " reason=" + c.reason + " "),
              1u);
    EXPECT_THAT(h.fieldText(), HasSubstr(c.inserted));
    ASSERT_EQ(h.history().size(), 1u);
    const SessionRecord& record = h.history()[0];
    EXPECT_EQ(record.engine, "dual");
    EXPECT_EQ(record.classicTextRaw, c.classic);
    EXPECT_EQ(record.selectedSource, c.selected);
    EXPECT_EQ(record.decisionReason, c.reason);
    EXPECT_TRUE(record.decisionFeatures);
    EXPECT_TRUE(record.decisionScoreClassic);
  }
}

// Only the classic recogniser carries the user's custom model, so only its
// reading can hold the words the primary's dictionary lacks. When its final
// comes after the primary's, the decision waits for it rather than inserting
// the primary's words without them, however long a busy machine makes it
// decode; only the safety timer bounds the wait.
TEST(DualSessionTest, ThePrimarysFinalWaitsForAClassicFinalHoldingTheUsersWords) {
  enum class Classic { final, error, silent };
  struct Case {
    const char* name;
    bool customModel;
    Classic classic;
    bool waits;             // nothing inserted between the primary's final and the classic's answer
    std::string inserted;   // past its first letter
    std::string selected;
    double decoding = 0;    // seconds the classic recogniser decodes on before it answers
    bool countsSamples = true;  // false: its last pass, which moves no sample count
  };
  const Case cases[] = {
      {"the classic final comes last", true, Classic::final, true, "e deploy Kubernetes today", "classic"},
      {"the classic final comes seconds later", true, Classic::final, true, "e deploy Kubernetes today", "classic",
       6.0},
      {"the classic final comes after a long last pass", true, Classic::final, true, "e deploy Kubernetes today",
       "classic", 5.0, false},
      {"the classic recogniser fails instead", true, Classic::error, true, "e deploy cooper net is today", "primary"},
      {"the classic recogniser never answers", true, Classic::silent, true, "e deploy cooper net is today", "primary"},
      {"no custom model on the classic side", false, Classic::final, false, "e deploy cooper net is today", "primary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DualDictationHarness h;
    if (c.customModel) h.typeInTerms({"Kubernetes"});
    ASSERT_TRUE(h.r->startListening());
    h.desktop.time->advance(0.2);
    h.run();
    ASSERT_EQ(h.loggedCount("Dual: attached custom language model to Classic"), c.customModel ? 1u : 0u);
    h.analyzer()->deliver(primaryResult("we deploy cooper net is", 0.95, false));
    h.run();
    h.r->stopListening();
    h.run();
    h.task()->lagging = c.decoding > 0;
    h.analyzer()->deliver(primaryResult("we deploy cooper net is today", 0.95, true));
    h.run();
    for (double t = 0; t + 1e-9 < c.decoding; t += 0.05) {
      if (c.countsSamples) h.task()->decodedSamples += 800;
      h.desktop.time->advance(0.05);
    }
    EXPECT_EQ(h.loggedCount("finalizePaste pre-ai-transform: "), c.waits ? 0u : 1u);
    if (c.classic == Classic::final) h.task()->deliverText("we deploy Kubernetes today", true);
    if (c.classic == Classic::error) h.task()->fail(SystemError("kAFAssistantErrorDomain", 1110, "no speech"));
    h.run();
    EXPECT_EQ(h.loggedCount("finalizePaste pre-ai-transform: "), c.classic == Classic::silent ? 0u : 1u);
    h.desktop.time->advance(5.0);
    EXPECT_EQ(h.loggedCount("finalizePaste pre-ai-transform: "), 1u);
    EXPECT_THAT(h.fieldText(), HasSubstr(c.inserted));
    ASSERT_EQ(h.history().size(), 1u);
    EXPECT_EQ(h.history()[0].selectedSource, c.selected);
  }
}

// A classic recogniser that has not yet decoded all the audio it was given
// has not said all it heard: the decision, whether the primary's final or the
// fast fallback would make it, waits for its final (or its error), bounded by
// the safety timer, so that it weighs two texts of the same speech.
TEST(DualSessionTest, TheDecisionWaitsForAClassicRecogniserStillDecoding) {
  enum class Primary { speaks, silent, blankFinal, speaksAfterTheFallbackWaited };
  enum class Classic { final, error, silent };
  const std::string heard = "he was not until";  // the classic side's text at the stop
  const std::string whole = "he was not an ill disposed young man";
  struct Case {
    const char* name;
    Primary primary;
    bool lagging;
    Classic classic;
    bool waits;                // nothing inserted before the classic side's answer
    bool insertedAtTheAnswer;  // inserted once the classic side answered
    std::string inserted;      // past its first letter
    std::string selected = "classic";
  };
  const Case cases[] = {
      {"lagging, then its final", Primary::speaks, true, Classic::final, true, true, whole},
      // Without a final the decision has only the text the classic side had.
      {"lagging, then an error", Primary::speaks, true, Classic::error, true, true, heard},
      // A partial of a recogniser still decoding never wins over a final primary.
      {"lagging forever", Primary::speaks, true, Classic::silent, true, false, whole, "primary"},
      {"a silent primary, lagging, then its final", Primary::silent, true, Classic::final, true, true, whole},
      {"a silent primary, lagging, then an error", Primary::silent, true, Classic::error, true, true, heard},
      {"a silent primary, lagging forever", Primary::silent, true, Classic::silent, true, false, heard},
      // A blank final has no words to decide with: the classic side's are never thrown away.
      {"a blank primary final, lagging, then its final", Primary::blankFinal, true, Classic::final, true, true, whole},
      {"a blank primary final, lagging forever", Primary::blankFinal, true, Classic::silent, true, false, heard},
      // The primary has words by the classic final: its own final decides.
      {"the primary speaks while the fallback waits", Primary::speaksAfterTheFallbackWaited, true, Classic::final,
       true, false, whole},
      {"a classic recogniser that decoded all it was given", Primary::speaks, false, Classic::final, false, true,
       heard},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DualDictationHarness h;
    ASSERT_TRUE(h.r->startListening());
    h.run();
    if (c.primary == Primary::speaks) h.analyzer()->deliver(primaryResult("he was not", 0.1, false));
    h.task()->deliverText(heard, false);
    h.run();
    h.task()->lagging = c.lagging;
    h.r->stopListening();
    h.run();
    h.desktop.time->advance(0.4);
    if (c.primary == Primary::speaks) h.analyzer()->deliver(primaryResult(whole, 0.1, true));
    if (c.primary == Primary::blankFinal) h.analyzer()->deliver(primaryResult("", 0.1, true));
    if (c.primary == Primary::speaksAfterTheFallbackWaited)
      h.analyzer()->deliver(primaryResult("he was not an ill disposed", 0.1, false));
    h.run();
    EXPECT_EQ(h.loggedCount("finalizePaste pre-ai-transform: "), c.waits ? 0u : 1u);
    h.desktop.time->advance(0.4);
    if (c.classic == Classic::final) h.task()->deliverText(whole, true);
    if (c.classic == Classic::error) h.task()->fail(SystemError("kAFAssistantErrorDomain", 1110, "no speech"));
    h.run();
    EXPECT_EQ(h.loggedCount("finalizePaste pre-ai-transform: "), c.insertedAtTheAnswer ? 1u : 0u);
    if (c.primary == Primary::speaksAfterTheFallbackWaited) {
      h.analyzer()->deliver(primaryResult(whole, 0.1, true));
      h.run();
    }
    h.desktop.time->advance(5.0);

    EXPECT_EQ(h.loggedCount("finalizePaste pre-ai-transform: "), 1u);
    // The first letter may come capitalised.
    EXPECT_EQ(h.fieldText().substr(std::min<size_t>(1, h.fieldText().size())), c.inserted.substr(1));
    ASSERT_EQ(h.history().size(), 1u);
    EXPECT_EQ(h.history()[0].selectedSource, c.selected);
  }
}

// On a busy machine the classic recogniser's final can come seconds after the
// primary's. The primary's final waits for it only a short while, then
// decides against nothing the classic side has not made final; the classic
// final that still comes goes only in the record, and there only with more words.
TEST(DualSessionTest, ThePrimarysFinalWaitsForALateClassicFinalOnlyAShortWhile) {
  const std::string heard = "he was not until";  // the classic side's partial at the stop
  const std::string whole = "he was not an ill disposed young man";
  const std::string longer = whole + " at all";
  struct Case {
    const char* name;
    std::string classicFinal;  // 6 s after the primary's
    std::string recorded;      // past its first letter
  };
  const Case cases[] = {
      {"a classic recogniser still decoding", whole, whole},
      {"a classic final that heard more", longer, longer},
  };
  auto tail = [](const std::string& text) { return text.empty() ? text : text.substr(1); };
  const double bound = DualPath::classicFinalWaitSeconds;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DualDictationHarness h;
    ASSERT_TRUE(h.r->startListening());
    h.desktop.time->advance(0.2);
    h.run();
    h.analyzer()->deliver(primaryResult("he was not", 0.1, false));
    h.task()->deliverText(heard, false);
    h.run();
    h.task()->lagging = true;
    h.r->stopListening();
    h.run();
    h.analyzer()->deliver(primaryResult(whole, 0.1, true));
    h.run();
    // The classic recogniser keeps decoding: the safety timer waits for it too.
    auto decodeFor = [&](double seconds) {
      for (double t = 0; t + 1e-9 < seconds; t += 0.05) {
        h.task()->decodedSamples += 800;
        h.desktop.time->advance(0.05);
      }
    };
    decodeFor(bound - 0.05);
    EXPECT_EQ(h.loggedCount("finalizePaste pre-ai-transform: "), 0u);
    decodeFor(0.05);
    EXPECT_EQ(h.loggedCount("Dual: no classic final 1.0 s after the primary's final; deciding without waiting "
                            "longer session=1 attempt=1"),
              1u);
    EXPECT_EQ(h.loggedCount("Dual: the decision leaves out the classic side's words since its last final "
                            "session=1 attempt=1"),
              1u);
    EXPECT_EQ(h.loggedCount("finalizePaste pre-ai-transform: "), 1u);
    EXPECT_EQ(tail(h.fieldText()), tail(whole)) << "the whole text is in the field at the bound";

    decodeFor(6.0 - bound);
    h.task()->deliverText(c.classicFinal, true);
    h.desktop.time->advance(5.0);
    EXPECT_EQ(tail(h.fieldText()), tail(whole)) << "nothing is typed after the paste";
    ASSERT_EQ(h.history().size(), 1u);
    EXPECT_EQ(tail(h.history()[0].pastedText), tail(c.recorded));
    EXPECT_EQ(h.history()[0].selectedSource, "primary");
  }
}

// A classic recogniser carrying none of the user's words gives way to the
// primary on a busy CPU and then lags seconds behind its audio: the primary's
// final does not wait for it, and its final goes only in the record. One that
// carries the user's model, or faces a blank primary, or is only a little
// behind, is still waited for.
TEST(DualSessionTest, AClassicRecogniserWithoutTheUsersWordsFarBehindIsNotWaitedFor) {
  const std::string heard = "he was not until";  // the classic side's partial at the stop
  const std::string whole = "he was not an ill disposed young man";
  const std::string longer = whole + " at all";
  struct Case {
    const char* name;
    bool customModel;
    double behind;       // seconds of audio the classic recogniser has not decoded at the primary's final
    bool blankPrimary;
    bool waits;
    std::string recorded;  // the record's text once the classic final came, past its first letter
  };
  const Case cases[] = {
      {"far behind", false, 3.0, false, false, longer},
      {"a little behind", false, 0.8, false, true, longer},
      {"far behind with the user's model", true, 3.0, false, true, longer},
      {"far behind against a blank primary", false, 3.0, true, true, longer},
  };
  auto tail = [](const std::string& text) { return text.empty() ? text : text.substr(1); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DualDictationHarness h;
    if (c.customModel) h.typeInTerms({"Kubernetes"});
    ASSERT_TRUE(h.r->startListening());
    h.desktop.time->advance(0.2);
    h.run();
    EXPECT_EQ(h.task()->request()->options.givesWayToAnotherRecognizer, !c.customModel);
    if (!c.blankPrimary) h.analyzer()->deliver(primaryResult("he was not", 0.1, false));
    h.task()->deliverText(heard, false);
    h.run();
    h.task()->lagging = true;
    h.task()->undecodedSeconds = c.behind;
    h.r->stopListening();
    h.run();
    h.analyzer()->deliver(primaryResult(c.blankPrimary ? "" : whole, 0.1, true));
    h.run();
    EXPECT_EQ(h.loggedCount("finalizePaste pre-ai-transform: "), c.waits ? 0u : 1u);
    EXPECT_EQ(h.loggedCount("Dual: the primary's final decides without the classic final (classic recogniser 3.0 s "
                            "behind its audio) session=1 attempt=1"),
              c.waits ? 0u : 1u);
    if (!c.waits) {
      EXPECT_EQ(tail(h.fieldText()), tail(whole));
    }
    h.desktop.time->advance(0.5);
    h.task()->undecodedSeconds = 0;
    h.task()->deliverText(longer, true);
    h.run();
    h.desktop.time->advance(5.0);
    EXPECT_EQ(h.loggedCount("finalizePaste pre-ai-transform: "), 1u);
    if (!c.waits) {
      EXPECT_EQ(tail(h.fieldText()), tail(whole)) << "nothing is typed after the paste";
    }
    ASSERT_EQ(h.history().size(), 1u);
    EXPECT_EQ(tail(h.history()[0].pastedText), c.waits ? tail(h.fieldText()) : tail(c.recorded));
  }
}

// The classic side's whole text reaches the insertion when the decision takes
// it, however its results came: growing partials, a final for the first part
// while still listening, late finals after the stop, or none.
TEST(DualSessionTest, TheChosenClassicTextKeepsItsLastWords) {
  const std::string opening =
      "the old mill by the river had stood empty for many long years and everyone who lived in the village said "
      "that";
  const std::string first = opening + " Kubernetes there might be crudely";
  const std::string rest = "and its power to do for";
  const std::string whole = first + " " + rest;
  const std::string revised = opening + " cooper net is there might be crudely " + rest;
  // Readings kept for the user's word whose last words the next reading hears anew.
  auto kept = [&](const std::string& ending) { return opening + " Kubernetes there might be " + ending; };
  const std::string split = opening + " cooper net is there might be crude lee " + rest;
  struct Step {
    std::string text;
    bool isFinal;
  };
  struct Case {
    const char* name;
    std::optional<std::string> primary;
    std::vector<Step> beforeStop;
    std::vector<Step> afterStop;
    std::string inserted;
  };
  const std::string unsure = "the old mil by the liver had stood empty for ears and every one in the village";
  const Case cases[] = {
      {"growing partials, a late final", unsure, {{first, false}, {whole, false}}, {{whole, true}}, whole},
      {"growing partials, no final", unsure, {{first, false}, {whole, false}}, {}, whole},
      {"a final for the first part, then more words", unsure, {{first, false}, {first, true}, {whole, false}},
       {{whole, true}}, whole},
      {"a final for the first part, more words, no late final", unsure,
       {{first, false}, {first, true}, {whole, false}}, {}, whole},
      {"a final for the first part, the rest only after the stop", unsure, {{first, true}}, {{whole, true}}, whole},
      {"a silent primary, a final for the first part", std::nullopt, {{first, true}, {whole, false}},
       {{whole, true}}, whole},
      {"a final for the first part, then the recogniser starts over", unsure,
       {{first, false}, {first, true}, {rest, false}}, {{rest, true}}, whole},
      {"a final for the first part, starting over, no late final", unsure,
       {{first, false}, {first, true}, {rest, false}}, {}, whole},
      {"a silent primary, starting over after the first final", std::nullopt, {{first, true}, {rest, false}},
       {{rest, true}}, whole},
      // A later reading that loses the vocabulary word is not the better one;
      // its last words are still heard.
      {"a later reading revises a word and goes on", unsure, {{first, false}, {revised, false}}, {{revised, true}},
       whole},
      {"a final for the first part, a revised reading goes on, no late final", unsure,
       {{first, true}, {revised, false}}, {}, whole},
      {"a silent primary, a revised reading goes on", std::nullopt, {{first, false}, {revised, false}},
       {{revised, true}}, revised},
      // ...and hears the kept reading's last words anew: the words after them are still heard.
      {"the next reading revises the last word", unsure, {{kept("crude"), false}, {revised, false}},
       {{revised, true}}, whole},
      {"the next reading revises the last word, no late final", unsure, {{kept("crude"), false}, {revised, false}},
       {}, whole},
      {"the next reading revises the last two words", unsure, {{kept("crew dee"), false}, {revised, false}},
       {{revised, true}}, whole},
      {"the next reading splits the last word", unsure, {{first, false}, {split, false}}, {{split, true}},
       kept("crude lee " + rest)},
      {"the next reading joins the last two words", unsure, {{kept("crude lee"), false}, {revised, false}},
       {{revised, true}}, whole},
      {"the recogniser starts over after the last word", unsure, {{kept("crude"), false}, {rest, false}},
       {{rest, true}}, kept("crude " + rest)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DualDictationHarness h;
    h.addManualTerms({"Kubernetes"});
    ASSERT_TRUE(h.r->startListening());
    h.run();
    if (c.primary) {
      h.analyzer()->deliver(primaryResult(*c.primary, 0.1, false));
      h.run();
    }
    for (const auto& step : c.beforeStop) {
      h.task()->deliverText(step.text, step.isFinal);
      h.run();
    }
    h.r->stopListening();
    h.run();
    for (const auto& step : c.afterStop) h.task()->deliverText(step.text, step.isFinal);
    if (c.primary) h.analyzer()->deliver(primaryResult(*c.primary, 0.1, true));
    h.run();
    h.desktop.time->advance(5.0);

    ASSERT_EQ(h.history().size(), 1u);
    EXPECT_EQ(h.history()[0].selectedSource, "classic");
    // The field capitalises the first letter.
    EXPECT_THAT(h.fieldText(), HasSubstr(c.inserted.substr(1)));
  }
}


// The primary's whole text reaches the insertion when the decision takes it,
// whether its words came as one growing segment or as a final for the first
// part followed by a segment of their own, before or after the stop.
TEST(DualSessionTest, TheChosenPrimaryTextKeepsItsLastWords) {
  const std::string first = "the old mill by the river had stood empty for many long years";
  const std::string rest = "and everyone in the village said so";
  const std::string whole = first + " " + rest;
  struct Step {
    std::string text;
    bool isFinal;
  };
  struct Case {
    const char* name;
    std::vector<Step> beforeStop;
    std::vector<Step> afterStop;
  };
  const Case cases[] = {
      {"growing partials, a late final", {{first, false}, {whole, false}}, {{whole, true}}},
      {"growing partials, no final", {{first, false}, {whole, false}}, {}},
      {"growing partials, a late final that lost its tail", {{first, false}, {whole, false}}, {{first, true}}},
      {"a final for the first part, the rest as a segment of its own", {{first, true}, {rest, false}},
       {{rest, true}}},
      {"a final for the first part, the rest's segment without a final", {{first, true}, {rest, false}}, {}},
      {"a final for the first part, the rest only after the stop", {{first, true}}, {{rest, false}, {rest, true}}},
      {"everything only after the stop", {}, {{first, false}, {whole, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DualDictationHarness h;
    ASSERT_TRUE(h.r->startListening());
    h.run();
    h.task()->deliverText("the old mil by the liver", false);
    h.run();
    for (const auto& step : c.beforeStop) {
      h.analyzer()->deliver(primaryResult(step.text, 0.95, step.isFinal));
      h.run();
    }
    h.r->stopListening();
    h.run();
    for (const auto& step : c.afterStop) {
      h.analyzer()->deliver(primaryResult(step.text, 0.95, step.isFinal));
      h.run();
    }
    h.desktop.time->advance(5.0);

    ASSERT_EQ(h.history().size(), 1u);
    EXPECT_EQ(h.history()[0].selectedSource, "primary");
    EXPECT_THAT(h.fieldText(), HasSubstr(whole.substr(1)));
  }
}

// The safety timer is for a stalled engine: while a recogniser that has not
// delivered its final still decodes what it was given, the timer waits in
// steps of two seconds, a bounded number of times.
TEST(DualSessionTest, TheSafetyTimerWaitsForADecoderStillDecoding) {
  struct Case {
    const char* name;
    int classicSteps;  // looks at which the classic recogniser has decoded more
    int primarySteps;
    int classicPreparing;  // looks at which it still loads its model, before any of those
    bool classicFinalAtStop;
    size_t deferrals;
  };
  const Case cases[] = {
      {"no decoder decodes", 0, 0, 0, false, 0},
      {"the classic recogniser still decodes", 2, 0, 0, false, 2},
      {"the primary still decodes", 0, 3, 0, false, 3},
      {"both, the longer one counts", 1, 2, 0, false, 2},
      {"a classic recogniser that delivered its final", 4, 0, 0, true, 0},
      {"a decoder that never stops", 100, 0, 0, false, 30},
      {"the classic recogniser still loads its model, then decodes", 2, 0, 3, false, 5},
      {"a classic recogniser that never ends loading", 0, 0, 100, false, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DualDictationHarness h;
    ASSERT_TRUE(h.r->startListening());
    h.run();
    h.analyzer()->deliver(primaryResult("meet me at the station", 0.95, false));
    h.task()->deliverText("meet me at the station", false);
    h.run();
    h.r->stopListening();
    h.run();
    if (c.classicFinalAtStop) {
      h.task()->deliverText("meet me at the station", true);
      h.run();
    }
    for (int look = 0; look < 40 && h.loggedCount("safety timeout fired (dual)") == 0; ++look) {
      h.task()->preparing = look < c.classicPreparing;
      if (look >= c.classicPreparing && look < c.classicPreparing + c.classicSteps) h.task()->decodedSamples += 8000;
      if (look < c.primarySteps) h.analyzer()->decodedSamples += 8000;
      h.desktop.time->advance(look == 0 ? 1.25 : 2.0);
    }
    EXPECT_EQ(h.loggedCount("safety timeout deferred (dual), a decoder is still decoding (attempt "), c.deferrals);
    EXPECT_EQ(h.loggedCount("safety timeout fired (dual), pasting best effort"), 1u);
  }
}

// A primary with no text at the stop may only be behind on a busy machine:
// one that keeps decoding keeps the primary mode, whether its final comes in
// time or not; one that made no progress, or finished with nothing, moves
// Dual to the recovery mode.
TEST(DualSessionTest, OnlyAPrimaryThatMadeNoProgressChangesThePrimaryMode) {
  const std::string whole = "meet me at the station";
  struct Case {
    const char* name;
    bool classicHeard;                        // the classic side's partial before the stop
    bool primaryDecodes;                      // the primary decodes more after the stop
    std::optional<std::string> primaryFinal;  // 0.7 s after the stop
    bool switched;
    std::string inserted;  // past its first letter
  };
  const Case cases[] = {
      {"the primary's final comes 0.7 s after the stop", false, true, whole, false, whole},
      {"the primary decodes but its final never comes", false, true, {}, false, ""},
      {"the classic fallback pastes while the primary still decodes", true, true, whole, false, whole},
      {"a primary that made no progress, the classic side heard words", true, false, {}, true, whole},
      {"a primary that made no progress, only speech heard", false, false, {}, true, ""},
      {"a primary that finished with nothing", false, true, "", true, ""},
  };
  auto tail = [](const std::string& text) { return text.empty() ? text : text.substr(1); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DualDictationHarness h;
    ASSERT_EQ(h.r->dualPrimaryMode(), DualPrimaryEngineMode::dictationTranscriber);
    ASSERT_TRUE(h.r->startListening());
    h.run();
    h.hear();
    const auto analyzer = h.analyzer();
    if (c.classicHeard) h.task()->deliverText(whole, false);
    h.run();
    h.r->stopListening();
    h.run();
    h.desktop.time->advance(0.1);
    if (c.primaryDecodes) analyzer->decodedSamples += 8000;
    h.desktop.time->advance(0.6);
    if (c.primaryFinal) analyzer->deliver(primaryResult(*c.primaryFinal, 0.95, true));
    h.desktop.time->advance(10.0);

    EXPECT_EQ(h.r->dualPrimaryMode(), c.switched ? DualPrimaryEngineMode::speechTranscriber
                                                 : DualPrimaryEngineMode::dictationTranscriber);
    EXPECT_EQ(
        h.loggedCount("Dual: primary empty; switching to the speech transcriber as primary engine (recovery mode)"),
        c.switched ? 1u : 0u);
    EXPECT_EQ(tail(h.fieldText()), tail(c.inserted));
  }
}

// A session that pasted before its decoders' finals (the safety timer, the
// fast fallback) keeps a final that comes later: not typed into the field
// after the fact, but in the session's record, where the user can insert it
// from the menu.
TEST(DualSessionTest, AFinalAfterAPasteWithoutItGoesInTheRecord) {
  enum class Side { primary, classic };
  const std::string whole = "meet me at the station at noon";
  struct Case {
    const char* name;
    std::optional<std::string> primaryPartial;
    std::optional<std::string> classicPartial;
    Side late;
    std::string lateText;
    bool newerSession;
    std::string pasted;    // in the field, past its first letter
    std::string recorded;  // the record, past its first letter; none when empty
    std::optional<std::string> besideRaw = {};  // the late side's raw text in the record; none: not looked at
  };
  // The field and the record capitalise the first letter.
  auto tail = [](const std::string& text) { return text.empty() ? text : text.substr(1); };
  const Case cases[] = {
      {"nothing heard by the paste, then the classic final", {}, {}, Side::classic, whole, false, "", whole},
      {"the primary's partial pasted, then the classic final", "meet me at", {}, Side::classic, whole, false,
       "meet me at", whole},
      {"the primary's partial pasted, then its final", "meet me at", {}, Side::primary, whole, false, "meet me at",
       whole},
      {"the fast fallback's partial pasted, then the classic final", {}, "meet me at", Side::classic, whole, false,
       "meet me at", whole},
      {"a late final with no more words", whole, {}, Side::classic, "meet me at noon", false, whole, whole},
      {"a late final after the next session began", "meet me at", {}, Side::classic, whole, true, "meet me at",
       whole},
      // What went into the field stays what the record says was pasted.
      {"a classic final with more but other words", "meet me at the station", {}, Side::classic,
       "meat me at these nation at noon", false, "meet me at the station", "meet me at the station",
       "meat me at these nation at noon"},
      {"the primary's final with more but other words", "meet me at the station", {}, Side::primary,
       "meat me at these nation at noon", false, "meet me at the station", "meet me at the station",
       "meat me at these nation at noon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DualDictationHarness h;
    ASSERT_TRUE(h.r->startListening());
    h.run();
    const auto analyzer = h.analyzer();
    const auto task = h.task();
    if (c.primaryPartial) analyzer->deliver(primaryResult(*c.primaryPartial, 0.95, false));
    if (c.classicPartial) task->deliverText(*c.classicPartial, false);
    h.run();
    h.r->stopListening();
    h.run();
    // Neither decoder delivers its final in time: what the session holds is pasted.
    h.desktop.time->advance(5.0);
    ASSERT_EQ(h.loggedCount("safety timeout fired (dual)") + h.loggedCount("Dual: fast fallback finalize"), 1u);
    EXPECT_EQ(tail(h.fieldText()), tail(c.pasted));
    if (c.newerSession) {
      ASSERT_TRUE(h.r->startListening());
      h.run();
    }

    if (c.late == Side::classic)
      task->deliverText(c.lateText, true);
    else
      analyzer->deliver(primaryResult(c.lateText, 0.95, true));
    h.desktop.time->advance(5.0);

    EXPECT_EQ(tail(h.fieldText()), tail(c.pasted)) << "nothing is typed after the paste";
    if (c.recorded.empty()) {
      EXPECT_TRUE(h.history().empty());
      continue;
    }
    ASSERT_EQ(h.history().size(), 1u);
    EXPECT_EQ(tail(h.history()[0].pastedText), tail(c.recorded));
    EXPECT_EQ(h.history()[0].engine, "dual");
    if (c.besideRaw) {
      EXPECT_EQ(c.late == Side::classic ? h.history()[0].classicTextRaw : h.history()[0].primaryTextRaw, c.besideRaw);
    }
  }
}

}  // namespace
}  // namespace vk::testsupport
