/*
 * Starts sessions that run the classic recogniser inside SessionHarness, with a simulated
 * microphone, recogniser, devices and clock. A session test sets the locale, vocabulary or device
 * first, then starts, feeds buffers with hear or results with say, and moves the simulated time to
 * the moment it wants to look at. What it checks is the recognition request's options, the
 * session's text, the stops and finalisations counted by the harness, and log lines. Those are
 * matched by prefix and counted, so the wording of a log line is part of what these tests hold
 * fixed. The two tests of text helpers call them without starting a session.
 */
#include <gtest/gtest.h>

#include <functional>

#include "SessionHarness.h"
#include "recognition/RecognizerTextHelpers.h"

namespace vk {
namespace {

using testsupport::SessionHarness;

TEST(ClassicSessionTest, TheRequestAsksForOnDevicePunctuatedDictation) {
  SessionHarness h;
  ASSERT_TRUE(h.start());
  const auto& options = h.task()->request()->options;
  EXPECT_TRUE(options.shouldReportPartialResults);
  EXPECT_TRUE(options.requiresOnDeviceRecognition);
  EXPECT_EQ(options.taskHint, SpeechTaskHint::dictation);
  EXPECT_TRUE(options.addsPunctuation);
  EXPECT_TRUE(options.contextualStrings.empty());
  EXPECT_FALSE(options.customizedLanguageModel);
  EXPECT_EQ(h.task()->locale().identifier(), "en-us");
  EXPECT_EQ(h.linesStartingWith("Classic: locale = en-us").size(), 1u);
  EXPECT_EQ(h.linesStartingWith("classic format: 48000.0Hz, 1ch").size(), 1u);
  // With no vocabulary nothing is set, so the prefix stops before the count: a line reporting zero
  // strings would fail here as well.
  EXPECT_TRUE(h.linesStartingWith("Classic: set ").empty());
}

// The checks cover how many strings the request carries and which target the log names; the order
// of the strings is not compared.
TEST(ClassicSessionTest, VocabularyBecomesContextualStringsRankedForTheTarget) {
  struct Case {
    std::optional<int32_t> pid;
    const char* line;
  };
  const Case cases[] = {
      {std::nullopt, "Classic: set 2 contextualStrings (targetBID=nil)"},
      {7, "Classic: set 2 contextualStrings (targetBID=com.example.notes)"},
  };
  for (const auto& c : cases) {
    SessionHarness h;
    if (c.pid) h.frontApplication(*c.pid, "com.example.notes");
    h.parts.vocabularyStore->replaceTerms({"Kubernetes", "Vantrel"}, {});
    // With words in the store the start may first wait for the language model's preparation, so
    // the clock has to move before there is a task to look at.
    ASSERT_TRUE(h.r->startListening());
    h.advance(0.5);
    ASSERT_TRUE(h.task());
    EXPECT_EQ(h.task()->request()->options.contextualStrings.size(), 2u);
    EXPECT_EQ(h.linesStartingWith(c.line).size(), 1u);
  }
}

TEST(ClassicSessionTest, APreparedModelIsAttachedOnceReady) {
  SessionHarness h;
  h.parts.vocabularyStore->replaceTerms({"Kubernetes"}, {});
  // The export takes 0.1 s of simulated time and the test advances exactly that far, so the start
  // has to wait for the model and then go on at once. The "warm-up ran late" case further down
  // shows the other outcome, with an export of 3 s.
  h.builder->exportSeconds = 0.1;
  ASSERT_TRUE(h.r->startListening());
  h.advance(0.1);
  ASSERT_TRUE(h.task());
  EXPECT_TRUE(h.task()->request()->options.customizedLanguageModel.has_value());
  EXPECT_EQ(h.linesStartingWith("Classic: attached custom language model").size(), 1u);
}

// The model is prepared for "en-us" by then; the vocabulary stays empty, so
// a start waits for no preparation of its own.
void prepareLanguageModel(SessionHarness& h) {
  VocabularyTerm term;
  term.text = "Kubernetes";
  h.parts.languageModelManager->prepare({term}, std::nullopt, {}, "en-us");
  h.desktop.time->runUntilIdle();
  // A fatal assertion leaves only the function it stands in, so a caller of this helper runs on
  // after a failure. The table test below catches that with ASSERT_NO_FATAL_FAILURE around the
  // whole run of a case.
  ASSERT_EQ(h.parts.languageModelManager->state().kind, CustomLanguageModelManager::State::Kind::ready);
}

// A Dual session whose first attempt hears nothing, up to its one recovery
// retry; the analyzer is no longer ready then, so the retry runs the classic
// recogniser alone.
void runDualRetry(SessionHarness& h, const std::function<void()>& duringCooldown) {
  // The analyzer must be ready before the start, or the Dual session would run classic-only from
  // its first attempt and there would be no change to observe at the retry.
  h.r->prewarmSpeechAnalyzer(*h.r->prewarmProfile(SpeechEngine::dual));
  h.desktop.time->runUntilIdle();
  // A suspended microphone delivers no buffers, which is what makes the startup probe ask for a
  // recovery by 0.45 s.
  h.microphone->setSuspended(true);
  ASSERT_TRUE(h.start());
  h.advance(0.45);
  ASSERT_EQ(h.linesStartingWith("DUAL_RECOVERY_TRIGGER").size(), 1u);
  // Counted after the trigger and before the callback, so that the one extra task found after the
  // cooldown is the retry's. The callback has to run in this gap: the retry reads the engine and
  // the analyzer's readiness as they are when the cooldown ends.
  const size_t tasks = h.classic->tasks().size();
  duringCooldown();
  h.advance(0.34);
  ASSERT_EQ(h.classic->tasks().size(), tasks + 1) << "the retry's classic recogniser";
}

TEST(ClassicSessionTest, WhichSessionsGetTheCustomLanguageModel) {
  struct Case {
    const char* name;
    SpeechEngine engine;
    // Brings the session to its classic recogniser's start.
    std::function<void(SessionHarness&)> run;
    bool attached;
    // The one line that explains a missing model; nullopt means that no such line may be written.
    // The "not ready" case has no model and no line either.
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {"ready for the locale", SpeechEngine::classic,
       [](SessionHarness& h) {
         prepareLanguageModel(h);
         ASSERT_TRUE(h.start());
       },
       true, std::nullopt},
      {"ready for the locale of the English fallback", SpeechEngine::classic,
       [](SessionHarness& h) {
         prepareLanguageModel(h);
         h.locales->setCurrent("en_AU");
         ASSERT_TRUE(h.start());
         // The model was prepared for "en-us" and is attached although the user's locale is en_AU:
         // what counts is the locale the recogniser ended up with, and "en-US" matches "en-us"
         // whatever the case of the letters.
         ASSERT_EQ(h.task()->locale().identifier(), "en-US");
       },
       true, std::nullopt},
      {"ready for another locale", SpeechEngine::classic,
       [](SessionHarness& h) {
         prepareLanguageModel(h);
         // Without a British recogniser the session would fall back to US English, whose locale
         // matches the model, and the mismatch would never arise.
         h.classic->availableLocales.insert("en-GB");
         h.locales->setCurrent("en_GB");
         ASSERT_TRUE(h.start());
       },
       false, "Classic: skipping custom language model for locale en-gb (locale mismatch)"},
      {"not ready", SpeechEngine::classic, [](SessionHarness& h) { ASSERT_TRUE(h.start()); }, false, std::nullopt},
      {"warm-up ran late", SpeechEngine::classic,
       [](SessionHarness& h) {
         h.parts.vocabularyStore->replaceTerms({"Kubernetes"}, {});
         // Far longer than the 0.5 s advanced below, so the session goes ahead while the export is
         // still running.
         h.builder->exportSeconds = 3;
         ASSERT_TRUE(h.r->startListening());
         h.advance(0.5);
       },
       false, "Classic: CLM warmup deferred for session; running without custom language model"},
      {"Dual recovery retry", SpeechEngine::dual,
       [](SessionHarness& h) {
         // The model is ready here, so its absence from the request comes from the session being a
         // Dual retry and from nothing else.
         prepareLanguageModel(h);
         runDualRetry(h, [&h] { h.r->invalidateAnalyzerPrewarm("test", false); });
       },
       false,
       "Classic: CLM disabled for dual recovery retry session"},
      // The engine changed during the cooldown; the retry serves the new one.
      // The change prepares the model from the vocabulary again.
      {"recovery retry of another engine", SpeechEngine::dual,
       [](SessionHarness& h) {
         h.parts.vocabularyStore->replaceTerms({"Kubernetes"}, {});
         runDualRetry(h, [&h] { h.r->setEngine(SpeechEngine::classic); });
       },
       true,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness h(c.engine);
    ASSERT_NO_FATAL_FAILURE(c.run(h));
    ASSERT_TRUE(h.task());
    EXPECT_EQ(h.task()->request()->options.customizedLanguageModel.has_value(), c.attached);
    // Every line the classic start's choice of model can write.
    std::vector<std::string> lines = h.linesStartingWith("Classic: CLM ");
    // The reasons for leaving the model out begin in two different ways, so both prefixes are
    // gathered into one list. Asking for exactly one line then also fails a start that gives two
    // reasons.
    for (const auto& line : h.linesStartingWith("Classic: skipping custom language model")) lines.push_back(line);
    if (c.line) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], *c.line);
    } else {
      EXPECT_TRUE(lines.empty());
    }
    // A slow preparation still waiting on the clock holds the clock itself.
    h.advance(3);
  }
}

// Nobody would ever be heard: the session must end by itself instead of
// listening to nothing.
TEST(ClassicSessionTest, WithoutAUsableRecogniserTheSessionStopsItself) {
  struct Case {
    const char* name;
    std::string locale;
    std::set<std::string> available, unavailable;
  };
  const Case cases[] = {
      {"no recogniser for any locale", "de_DE", {}, {}},
      {"recogniser reports itself unavailable", "en_US", {}, {"en-US"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness h;
    h.locales->setCurrent(c.locale);
    h.classic->availableLocales = c.available;
    h.classic->unavailableLocales = c.unavailable;
    ASSERT_TRUE(h.r->startListening());
    EXPECT_TRUE(h.r->isListening().value()) << "the stop comes after the start has returned";
    h.desktop.time->runUntilIdle();
    EXPECT_FALSE(h.r->isListening().value());
    // Nobody called stop in this test, so the one stop counted is the session's own.
    EXPECT_EQ(h.internalStops, 1);
    EXPECT_TRUE(h.classic->tasks().empty());
    EXPECT_EQ(h.linesStartingWith("Classic recogniser unavailable").size(), 1u);
    // Gives the finalisation that follows the stop time to finish; it has to happen once even
    // though no result ever came.
    h.advance(3);
    EXPECT_EQ(h.finalization->finalized.size(), 1u) << "finalised with the nothing it has";
  }
}

TEST(ClassicSessionTest, AnEnglishLocaleWithoutItsOwnRecogniserFallsBackToUSEnglish) {
  SessionHarness h;
  h.locales->setCurrent("en_AU");
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(h.task());
  EXPECT_EQ(h.task()->locale().identifier(), "en-US");
}

// The engine gets one more start after a short cooldown; a second refusal
// ends the session rather than leave it listening to nothing.
TEST(ClassicSessionTest, AnAudioEngineThatWillNotStartEndsTheSession) {
  SessionHarness h;
  // Two failures cover the first start and its one retry. A third start would succeed, so a
  // session that retried once more would go on listening and fail the checks below.
  h.microphone->failNextStarts(2, SystemError("com.apple.coreaudio", 561017449, "input busy"));
  ASSERT_TRUE(h.start());
  // After the first refusal the retry is still pending, so the session counts as listening until
  // the second one.
  EXPECT_TRUE(h.r->isListening().value());
  h.advance(0.12);
  EXPECT_FALSE(h.r->isListening().value());
  EXPECT_EQ(h.internalStops, 1);
  EXPECT_TRUE(h.classic->tasks().empty()) << "no recognition task without audio";
  EXPECT_EQ(h.linesStartingWith("engine start failed: input busy, resetting engine").size(), 2u);
}

// The times bracket the end of the session closely: the first check comes 0.45 s after the start,
// the session still listens at 1.01 s and has ended by 1.02 s. A change to the probe's delay or to
// the retry's cooldown moves these numbers. The recovery line appears twice, once for the retry
// and once for giving up.
TEST(ClassicSessionTest, ATapThatNeverDeliversEndsTheSession) {
  SessionHarness h;
  ASSERT_TRUE(h.start());
  h.advance(0.45);
  EXPECT_TRUE(h.r->isListening().value()) << "one hard retry first";
  h.advance(0.56);
  EXPECT_TRUE(h.r->isListening().value());
  h.advance(0.01);
  EXPECT_FALSE(h.r->isListening().value());
  EXPECT_EQ(h.internalStops, 1);
  EXPECT_EQ(h.linesStartingWith("Startup recovery: classic no_tap_buffers").size(), 2u);
}

// On a Bluetooth input the first buffers are digital silence while the
// headset is still switching: they do not count as capture.
TEST(ClassicSessionTest, BluetoothSilenceDoesNotCountAsCapture) {
  for (bool bluetooth : {true, false}) {
    SCOPED_TRACE(bluetooth ? "bluetooth" : "built-in");
    SessionHarness h;
    sim::SimAudioDevice device;
    device.transportType = bluetooth ? transport::bluetooth : transport::builtIn;
    h.devices->setDevice(5, device);
    h.devices->setDefault(AudioDirection::input, 5);
    ASSERT_TRUE(h.start());
    // The argument makes the buffer silent. The built-in microphone counts as capturing from this
    // buffer on, the Bluetooth one only from the audible buffer after it; the final count of 1 in
    // both cases also shows that capture is reported once per session.
    h.hear(false);
    EXPECT_EQ(h.captureActiveCount, bluetooth ? 0 : 1);
    h.hear(true);
    EXPECT_EQ(h.captureActiveCount, 1);
  }
}

TEST(ClassicSessionTest, SegmentsFinishedWhileListeningAreKeptInFrontOfTheNext) {
  SessionHarness h;
  ASSERT_TRUE(h.start());
  h.say("hello there", true);
  EXPECT_EQ(h.r->session()->finalPrefix(), "hello there");
  EXPECT_TRUE(h.finalization->calls.empty());
  // The new segment begins with the word the stashed one ended on. The join drops the repeat:
  // "hello there" and "there how are you" give "hello there how are you", not "there" twice.
  h.say("there how are you");
  EXPECT_EQ(h.r->previewText(), "hello there how are you");
  EXPECT_EQ(h.r->menuBarText().value(), "hello there how are you");
  EXPECT_EQ(h.linesStartingWith("classic isFinal while listening, stashing segment").size(), 1u);
}

// What finalisation reads when the last result after the stop is blank.
TEST(ClassicSessionTest, TheFinalResultAfterTheStopChoosesItsCandidate) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, bool>> whileListening;
    std::string finalText;
    std::optional<std::string> finalised;
  };
  const Case cases[] = {
      {"its own text", {{"hello wor", false}}, "Hello world.", "Hello world."},
      {"blank: the committed transcript", {{"hello world", false}}, " ", "hello world"},
      {"blank: the stashed segments", {{"first part", true}}, "", "first part"},
      {"nothing at all: the safety timer", {}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness h;
    ASSERT_TRUE(h.start());
    for (const auto& [text, isFinal] : c.whileListening) h.say(text, isFinal);
    h.stop();
    // The order matters: a final that arrives before the stop is stashed as a segment, while one
    // that arrives after it finalises the session. With a blank final the text falls back to what
    // was heard before, so "first part", stashed while listening, is finalised when the last
    // result is "".
    h.say(c.finalText, true);
    if (c.finalised) {
      ASSERT_EQ(h.finalization->finalized.size(), 1u);
      EXPECT_EQ(h.finalization->finalized[0].committed, *c.finalised);
      EXPECT_EQ(h.finalization->finalized[0].preview, *c.finalised);
      h.advance(5);
      // Long enough for the safety timer to have run out, which must not finalise the session a
      // second time.
      EXPECT_EQ(h.finalization->calls.size(), 1u);
      continue;
    }
    EXPECT_EQ(h.linesStartingWith("classic isFinal, empty candidate (waiting for safety timeout)").size(), 1u);
    EXPECT_TRUE(h.finalization->calls.empty());
    // With no text from any source the final result alone does not finalise; the safety timer does
    // so within these 3 s.
    h.advance(3);
    EXPECT_EQ(h.finalization->finalized.size(), 1u);
    EXPECT_EQ(h.linesStartingWith("safety timeout fired (classic), pasting best effort").size(), 1u);
  }
}

TEST(ClassicSessionTest, ARecognitionErrorIsLoggedAndChangesNothing) {
  SessionHarness h;
  ASSERT_TRUE(h.start());
  h.say("hello");
  h.task()->fail(SystemError("kAFAssistantErrorDomain", 1110, "No speech detected"));
  h.desktop.time->runUntilIdle();
  EXPECT_TRUE(h.r->isListening().value());
  EXPECT_EQ(h.r->previewText(), "hello");
  EXPECT_EQ(h.linesStartingWith("classic recognition error: No speech detected").size(), 1u);
}

// The match ignores case and looks for the phrase anywhere in the text. "recaps only" holds "caps
// on" across its two words and so counts, while "capsule on" does not hold it, and "newline" lacks
// the space of "new line".
TEST(ClassicSessionTest, FormattingCommandCues) {
  const std::pair<const char*, bool> cases[] = {
      {"hello New Line world", true}, {"ALL CAPS ON", true}, {"upper case off", true}, {"caps lock on", true},
      {"new paragraph", true},        {"hello world", false}, {"newline", false},        {"capsule on", false},
      {"recaps only", true /* a plain substring: no word boundaries */}, {"", false},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(containsFormattingCommandCue(text), expected) << text;
}

// The recogniser's punctuation may swallow a spoken command; its plain
// segment words keep it for the text processor.
TEST(ClassicSessionTest, TheResultTextKeepsSwallowedCommandCues) {
  struct Case {
    std::string formatted;
    std::vector<std::string> segments;
    std::string expected;
  };
  // The segments replace the formatted text only when they hold a cue that it lacks. "Hello." has
  // none but "hello new line" does, so the joined words win and the punctuation is lost; "New
  // line" already holds its cue and keeps its formatting.
  const Case cases[] = {
      {"Hello.", {"hello", "new", "line"}, "hello new line"},
      {"New line", {"new", "line"}, "New line"},
      {"Hello world.", {"hello", "world"}, "Hello world."},
      {"Hello.", {}, "Hello."},
  };
  // No session is started; the harness is here for its log lines. It is shared by the cases so
  // that the count at the end shows that just one of the four switched to the segments.
  SessionHarness h;
  for (const auto& c : cases) {
    ClassicRecognitionResult result;
    result.bestTranscription.formattedString = c.formatted;
    for (const auto& s : c.segments) result.bestTranscription.segments.push_back({s, 0.9f});
    EXPECT_EQ(classicResultText(result), c.expected);
  }
  EXPECT_EQ(h.linesStartingWith("Classic: using segment text to preserve formatting command cues").size(), 1u);
}

// The classic tap feeds a running preview sidecar with the sidecar's own format.
TEST(ClassicSessionTest, TheTapFeedsThePreviewSidecarInItsFormat) {
  SessionHarness h;
  h.enablePreviewSidecar();
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(h.r->session()->previewSidecarActive());
  auto sidecar = h.analysis->lastAnalyzer();
  ASSERT_TRUE(sidecar);
  ASSERT_EQ(sidecar->module().kind, TranscriberKind::speech);
  h.hear();
  h.hear();
  auto buffers = sidecar->input()->takeAll();
  ASSERT_EQ(buffers.size(), 2u);
  // The microphone runs at 48000 Hz, so the buffers were converted for the sidecar. The classic
  // request must still receive both of them, which the count below checks.
  EXPECT_EQ(buffers[0]->format().sampleRate, 16000);
  EXPECT_EQ(h.task()->request()->audio()->appendedCount(), 2u);
}

}  // namespace
}  // namespace vk
