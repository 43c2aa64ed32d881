/*
 * Runs whole dictation sessions through the recogniser, with microphone, analyzer, clock and log
 * simulated by SessionHarness. Audio is queued on the microphone and delivered to the tap by the
 * audio engine; results are put into the analyzer by hand, since the simulated one isn't expected
 * to recognise the tones. The tests then read the session's texts, the telemetry, the levels
 * passed on and the log lines. Work lands on queues, so each helper drains the clock before it
 * returns, and a test that needs an overlap leaves that drain out.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SessionHarness.h"
#include "recognition/analyzer/AnalyzerResults.h"
#include "recognition/analyzer/SpeechAnalyzerPath.h"

// The SpeechAnalyzer session on the simulated desktop: its start, its tap
// (conversion, level metering, telemetry), and what its results do to the
// session's text until finalisation.

namespace vk::testsupport {
namespace {

using ::testing::ElementsAre;

struct AnalyzerHarness : SessionHarness {
  explicit AnalyzerHarness(SpeechEngine engine = SpeechEngine::dictation) : SessionHarness(engine) {}
  std::shared_ptr<sim::SimSpeechAnalyzer> analyzer() const { return analysis->lastAnalyzer(); }
  // Volatile unless stated otherwise. The session must have started, as the analyzer pointer isn't
  // checked.
  void result(const std::string& text, bool isFinal = false) {
    analyzer()->deliverText(text, isFinal);
    desktop.time->runUntilIdle();
  }
  // A tap buffer of a tone at that amplitude.
  SpeechAnalyzerSessionTelemetry telemetry() const {
    // The cast picks out the analyzer's path; with another path the result is a default telemetry
    // object instead of a null dereference. The session itself has to exist.
    const auto* path = dynamic_cast<const SpeechAnalyzerPath*>(r->session()->path());
    return path ? path->telemetry() : SpeechAnalyzerSessionTelemetry();
  }
  void hearTone(float amplitude) {
    // 512 / 48000 seconds at 48000 samples a second makes 512 frames, the buffer size the
    // SA_TAP_FIRST line reports. One queued tone is therefore one delivery.
    microphone->queue(sim::sineWave(300, amplitude, 512.0 / 48000.0, 48000));
    audioEngine()->deliver(1);
    desktop.time->runUntilIdle();
  }
};

TEST(SpeechAnalyzerSessionTest, TheModuleFollowsTheEngine) {
  struct Case {
    SpeechEngine engine;
    TranscriberKind kind;
    bool dictationOptions;
    const char* line;
  };
  const Case cases[] = {
      {SpeechEngine::dictation, TranscriberKind::dictation, true,
       "SA: using the dictation transcriber (punctuation+emoji+etiquette+confidence+timeRange)"},
      {SpeechEngine::speechTranscriber, TranscriberKind::speech, false,
       "SA: using the speech transcriber (confidence)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(displayName(c.engine));
    AnalyzerHarness h(c.engine);
    ASSERT_TRUE(h.start());
    ASSERT_TRUE(h.analyzer());
    const TranscriberModule& m = h.analyzer()->module();
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.locale.identifier(), "en-us");
    EXPECT_TRUE(m.volatileResults);
    EXPECT_TRUE(m.transcriptionConfidence);
    // All five options joined: the dictation row needs every one of them on, while a single one
    // that is off makes the expression false.
    EXPECT_EQ(m.punctuation && m.emoji && m.etiquetteReplacements && m.alternativeTranscriptions && m.audioTimeRange,
              c.dictationOptions);
    EXPECT_EQ(h.linesStartingWith(c.line).size(), 1u);
    // The match ends at "0x" because the engine's address differs from run to run.
    EXPECT_EQ(h.linesStartingWith("SA_START_BEGIN session=1 locale=en-us micSR=48000.0 micCh=1 analyzerSR=16000.0 "
                                  "analyzerCh=1 analyzerFormat=pcmFormatInt16 analyzerInterleaved=true enginePtr=0x")
                  .size(),
              1u);
    EXPECT_TRUE(h.analyzer()->started());
    EXPECT_EQ(h.linesStartingWith("Speech transcriber started (pre-warmed)").size(), 1u);
    EXPECT_TRUE(h.classic->tasks().empty());
  }
}

TEST(SpeechAnalyzerSessionTest, TheDictationModuleTakesTheLanguageModelHintOnlyWhenAskedAndReady) {
  struct Case {
    const char* name;
    // Absent and false are separate cases: for the first the key is never written, so the reader's
    // default applies.
    std::optional<bool> setting;
    const char* line;  // none: no line about the hint
  };
  const Case cases[] = {
      {"setting absent", std::nullopt, "Dictation transcriber: custom language hint disabled for stability"},
      {"setting off", false, "Dictation transcriber: custom language hint disabled for stability"},
      {"setting on, no model prepared", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnalyzerHarness h;
    if (c.setting) h.desktop.defaults->set(recognizer_keys::enableDictationCustomLanguageHint, *c.setting);
    ASSERT_TRUE(h.start());
    EXPECT_FALSE(h.analyzer()->module().customizedLanguage);
    EXPECT_EQ(h.linesStartingWith("Dictation transcriber: custom language hint disabled for stability").size(),
              c.line ? 1u : 0u);
    EXPECT_TRUE(h.linesStartingWith("Dictation transcriber: using the custom language hint").empty());
  }
}

TEST(SpeechAnalyzerSessionTest, TheTapConvertsMetersAndCountsEveryBuffer) {
  AnalyzerHarness h;
  ASSERT_TRUE(h.start());
  // Silence comes first so that the first buffer and the first speech differ: tap 1 is silent,
  // taps 2 and 3 are speech. Hence three taps with two speech frames, and SA_SPEECH_FIRST at
  // tapCount=2.
  h.hearTone(0.0f);
  h.hearTone(0.3f);
  h.hearTone(0.3f);
  const auto input = h.analyzer()->input();
  ASSERT_TRUE(input);
  auto yielded = input->takeAll();
  ASSERT_EQ(yielded.size(), 3u);
  EXPECT_EQ(yielded[0]->format(), AudioFormat::int16(16000, 1));
  const auto t = h.telemetry();
  EXPECT_EQ(t.tapCount, 3);
  EXPECT_EQ(t.speechFrameCount, 2);
  // Silent buffers are passed to the analyzer too: three yields for three taps, with speech
  // counted separately.
  EXPECT_EQ(t.yieldCount, 3);
  EXPECT_EQ(t.yieldSpeechFrameCount, 2);
  EXPECT_EQ(h.linesStartingWith("SA_TAP_FIRST session=1 inputFrames=512 micSR=48000.0 micCh=1").size(), 1u);
  EXPECT_EQ(h.linesStartingWith("SA_SPEECH_FIRST session=1 tapCount=2 ").size(), 1u);
  EXPECT_EQ(h.linesStartingWith("SA_YIELD_FIRST session=1 tapCount=1 inputFrames=512 outputFrames=").size(), 1u);
  EXPECT_EQ(h.linesStartingWith("SA_YIELD_SPEECH_FIRST session=1 yieldCount=2 ").size(), 1u);
  EXPECT_EQ(h.linesStartingWith("Audio capture active (SA)").size(), 1u);
  // Reported once for the session, not once for each of the three buffers.
  EXPECT_EQ(h.captureActiveCount, 1);
}

TEST(SpeechAnalyzerSessionTest, LevelsGoUnscaledToTheMenuAndScaledToTheInputMethod) {
  struct Case {
    float rms;
    float meter;
    bool speech;
  };
  // The meter is six times the level, capped at 1: 0.1 gives 0.6, while 0.5 would give 3.0 and is
  // cut to 1.0. The last two rows pin the speech threshold: 0.03 itself isn't speech, 0.0301 is.
  const Case cases[] = {
      {0.1f, 0.6f, true},
      {0.5f, 1.0f, true},
      {0.03f, 0.18f, false},
      {0.0301f, 0.1806f, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rms);
    AnalyzerHarness h;
    ASSERT_TRUE(h.start());
    // A square wave: its level is its amplitude.
    std::vector<float> square(512);
    // The sign alternates but the square of each sample is the same, so the root mean square is
    // exactly c.rms. A sine would give about 0.7 of its amplitude and blur the threshold rows.
    for (size_t i = 0; i < square.size(); ++i) square[i] = i % 2 ? c.rms : -c.rms;
    h.microphone->queue(square);
    h.audioEngine()->deliver(1);
    h.desktop.time->runUntilIdle();
    EXPECT_FLOAT_EQ(h.r->audioLevel().value(), c.rms);
    ASSERT_EQ(h.recordingBridge->levels.size(), 1u);
    EXPECT_NEAR(h.recordingBridge->levels[0], c.meter, 1e-6);
    // The time of last speech starts out empty in each new session, so having a value means that
    // this one buffer was taken as speech.
    EXPECT_EQ(h.r->session()->tap()->with([](const SessionTapSink::State& s) { return s.lastSpeechAudioTime.has_value(); }),
              c.speech);
  }
}

TEST(SpeechAnalyzerSessionTest, EveryThe64thBufferWritesAHeartbeat) {
  AnalyzerHarness h;
  ASSERT_TRUE(h.start());
  // Two full rounds of 64, so a heartbeat is due at buffers 64 and 128 and at no other. Silence
  // keeps speechFrames at 0 while the yields still count up.
  for (int i = 0; i < 128; ++i) h.microphone->queue(sim::silence(512.0 / 48000.0, 48000));
  h.audioEngine()->deliver(128);
  h.desktop.time->runUntilIdle();
  const auto beats = h.linesStartingWith("SA_TAP_HEARTBEAT session=1 ");
  ASSERT_EQ(beats.size(), 2u);
  EXPECT_THAT(beats[0], ::testing::StartsWith("SA_TAP_HEARTBEAT session=1 tapCount=64 speechFrames=0 yields=64 "));
  EXPECT_THAT(beats[1], ::testing::StartsWith("SA_TAP_HEARTBEAT session=1 tapCount=128 "));
}

TEST(SpeechAnalyzerSessionTest, ABufferOfAnEndedSessionChangesNothing) {
  AnalyzerHarness h;
  ASSERT_TRUE(h.start());
  h.hearTone(0.3f);
  // A buffer under way while the stop runs.
  auto lateBuffer = h.audioEngine()->takeBufferInFlight();
  ASSERT_TRUE(lateBuffer);
  h.stop();
  // The callback was taken out before the stop, so removing the tap can't hold it back; the
  // session has to turn the buffer away itself. All three counts below stay at the one buffer
  // heard before.
  lateBuffer();
  h.desktop.time->runUntilIdle();
  EXPECT_EQ(h.telemetry().tapCount, 1);
  EXPECT_EQ(h.recordingBridge->levels.size(), 1u);
  EXPECT_EQ(h.analyzer()->input()->appendedCount(), 1u);
}

TEST(SpeechAnalyzerSessionTest, FromTheKeyDownToFinalisationWithVolatileAndFinalResults) {
  AnalyzerHarness h;
  // Leaves the explicit stop below as what ends the session, not a pause between the results.
  h.r->setAutoStopEnabled(false);
  ASSERT_TRUE(h.start());
  h.hearTone(0.3f);
  h.result("good");
  EXPECT_EQ(h.r->previewText(), "good");
  h.result("good morning", true);
  // A final result becomes the fixed prefix and later volatile results are shown after it: "good
  // morning" and then "hello" read as "good morning hello". The prefix itself isn't changed by
  // volatile text.
  EXPECT_EQ(h.r->session()->finalPrefix(), "good morning");
  h.result("hello");
  EXPECT_EQ(h.r->previewText(), "good morning hello");
  EXPECT_EQ(h.r->session()->committedTranscriptText(), "good morning hello");
  EXPECT_EQ(h.r->menuBarText().value().empty(), false);

  // Queued for the analyzer's own finalisation, so it arrives as part of the stop. It replaces the
  // volatile "hello" and keeps the prefix, which gives "good morning hello there". Its single run
  // has confidence 0.8, so the average is 0.8 as well.
  h.analyzer()->finalResults.push_back([] {
    TranscriberResult r;
    r.isFinal = true;
    r.text.runs = {{"hello there", 0.8}};
    return r;
  }());
  h.stop();
  ASSERT_EQ(h.finalization->finalized.size(), 1u);
  EXPECT_EQ(h.finalization->finalized[0].committed, "good morning hello there");
  EXPECT_EQ(h.finalization->finalized[0].preview, "good morning hello there");
  ASSERT_TRUE(h.r->session()->lastFinalConfidenceSummary());
  EXPECT_NEAR(h.r->session()->lastFinalConfidenceSummary()->average, 0.8, 1e-9);
  EXPECT_EQ(h.linesStartingWith("Speech transcriber finalized session=1").size(), 1u);

  // A result after finalisation is only logged.
  h.result("late words", true);
  EXPECT_EQ(h.finalization->finalized.size(), 1u);
  EXPECT_EQ(h.linesStartingWith("SA result ignored (already finalized): 'late words' final=true").size(), 1u);
}

TEST(SpeechAnalyzerSessionTest, TheShrinkageGuardKeepsTheLongerTextAfterTheStop) {
  const std::string spoken = "please send the quarterly numbers to the whole finance team before noon";
  struct Case {
    const char* name;
    std::string late;
    bool isFinal;
    const char* guardLine;  // none when the result is taken
    std::string kept;
  };
  // The spoken text has 71 characters in 12 words. "please send" has 11 characters and 2 words, so
  // 10 words are dropped and the length triggers the guard. The second row keeps 54 characters and
  // 9 words, and is caught as a prefix of the text that lost its last 3 words. The third is one
  // character longer than what was spoken and is taken.
  const Case cases[] = {
      {"a final that lost most of its text", "please send", true,
       "POST_STOP_SHRINKAGE_GUARD session=1 trigger=LENGTH_SHRINKAGE result=final shrank committed=71 new=11 "
       "committedWords=12 incomingWords=2 droppedTailWords=10 isPostStopIsFinal=true isPrefix=false - keeping longer partial",
       spoken},
      {"a final that lost its last words", "please send the quarterly numbers to the whole finance", true,
       "POST_STOP_SHRINKAGE_GUARD session=1 trigger=PREFIX_SHRINKAGE result=final shrank committed=71 new=54 "
       "committedWords=12 incomingWords=9 droppedTailWords=3 isPostStopIsFinal=true isPrefix=true - keeping longer partial",
       spoken},
      {"a final that says the same", spoken + ".", true, nullptr, spoken + "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnalyzerHarness h;
    ASSERT_TRUE(h.start());
    h.result(spoken);
    h.stop();
    // Cleared after the stop, so the lines searched below come from the late result alone.
    h.clearLines();
    h.result(c.late, c.isFinal);
    if (c.guardLine)
      EXPECT_THAT(h.lines(), ::testing::Contains(std::string(c.guardLine)));
    else
      EXPECT_TRUE(h.linesStartingWith("POST_STOP_SHRINKAGE_GUARD").empty());
    ASSERT_EQ(h.finalization->finalized.size(), 1u) << "a shrunk final still finalises";
    EXPECT_EQ(h.finalization->finalized[0].committed, c.kept);
    EXPECT_EQ(h.finalization->finalized[0].preview, c.kept);
  }
}

TEST(SpeechAnalyzerSessionTest, WhileListeningAShrinkingPartialReplacesThePreview) {
  AnalyzerHarness h;
  ASSERT_TRUE(h.start());
  // The guard belongs to the time after the stop. While the user still speaks, a shorter partial
  // is an ordinary correction and has to win.
  h.result("the whole long sentence as first heard");
  h.result("the whole");
  EXPECT_EQ(h.r->previewText(), "the whole");
  EXPECT_TRUE(h.linesStartingWith("POST_STOP_SHRINKAGE_GUARD").empty());
}

TEST(SpeechAnalyzerSessionTest, ALateLowSignalPartialOfTheSpeechTranscriberIsIgnored) {
  AnalyzerHarness h(SpeechEngine::speechTranscriber);
  ASSERT_TRUE(h.start());
  // With a text in hand the speech transcriber would finalise at the stop, and the partial would
  // then be refused as coming after finalisation. An empty preview keeps the session waiting, so
  // the low-signal rule is the one that decides.
  h.r->setPreviewText(std::string());
  h.stop();
  h.result("a");
  EXPECT_EQ(h.linesStartingWith("SA late low-signal partial ignored: 'a'").size(), 1u);
  EXPECT_EQ(h.r->previewText(), "");
}

TEST(SpeechAnalyzerSessionTest, TheSpeechLoopLogsItsFirstResultsEveryTenthAndFinals) {
  AnalyzerHarness h(SpeechEngine::speechTranscriber);
  ASSERT_TRUE(h.start());
  EXPECT_EQ(h.linesStartingWith("SA_RESULT_STREAM_BEGIN session=1 tapCount=0 yields=0").size(), 1u);
  std::string text;
  // Twelve results, each one word longer and the last one final. Logged are 1 to 3 as the first,
  // 10 as a tenth and 12 as the final; 4 to 9 and 11 leave no line.
  for (int i = 1; i <= 12; ++i) {
    text += "w ";
    h.result(text, i == 12);
  }
  std::vector<std::string> indices;
  for (const auto& line : h.linesStartingWith("SA_RESULT_EVENT session=1 idx=")) {
    // The index runs from the end of the prefix to the next blank.
    const auto start = std::string("SA_RESULT_EVENT session=1 idx=").size();
    indices.push_back(line.substr(start, line.find(' ', start) - start));
  }
  EXPECT_THAT(indices, ElementsAre("1", "2", "3", "10", "12"));
}

TEST(SpeechAnalyzerSessionTest, AlternativesAreTrimmedDistinctAndAtMostFive) {
  TranscriberResult result;
  // "hello" repeats "Hello" apart from case, and the blank entry is empty once trimmed. That
  // leaves six, so "Mellow" is cut by the limit of five. The first spelling and the order of
  // arrival are kept.
  for (const char* text : {"Hello", "hello", " ", "Hallo", " Hullo ", "Jello", "Yellow", "Mellow"})
    result.alternatives.push_back(AttributedText{{{text, std::nullopt}}});
  EXPECT_THAT(alternativeTranscriptionTexts(result), ElementsAre("Hello", "Hallo", "Hullo", "Jello", "Yellow"));
  EXPECT_TRUE(alternativeTranscriptionTexts(TranscriberResult{}).empty());
}

TEST(SpeechAnalyzerSessionTest, AColdStartThatFailsFallsBackToAClassicSession) {
  struct Case {
    const char* name;
    bool noFormat;
    const char* line;
  };
  const Case cases[] = {
      {"no format", true, "SA cold: no compatible format"},
      {"assets", false, "SA cold start failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnalyzerHarness h;
    // Throws away what the harness has warmed up, so that the start below has to be a cold one.
    h.r->invalidateAnalyzerPrewarm("test", false);
    if (c.noFormat)
      h.analysis->bestFormats[TranscriberKind::dictation] = std::nullopt;
    else
      h.analysis->assets[TranscriberKind::dictation] = sim::SimSpeechAnalysis::Assets::requestFails;
    // Assets already ensured in this run are not asked again.
    h.locales->setCurrent("en_GB");
    // The classic recogniser must support the new locale too. Otherwise the session would fall
    // back to a supported one and could end up at the locale whose assets are already there.
    h.classic->availableLocales.insert("en-GB");
    ASSERT_TRUE(h.start());
    EXPECT_EQ(h.linesStartingWith("SA cold start (engine=dictation)").size(), 1u);
    EXPECT_EQ(h.linesStartingWith(c.line).size(), 1u);
    EXPECT_EQ(h.classic->tasks().size(), 1u) << "a plain classic session for the same number";
    // Both failures come before an analyzer is made, so there is none to clean up when the classic
    // path takes over.
    EXPECT_TRUE(h.analysis->analyzers().empty());
  }
}

TEST(SpeechAnalyzerSessionTest, AColdStartFillsThePrewarmedStateAndStartsTheSession) {
  AnalyzerHarness h;
  h.r->invalidateAnalyzerPrewarm("test", false);
  ASSERT_TRUE(h.start());
  EXPECT_TRUE(h.r->isAnalyzerReady());
  ASSERT_TRUE(h.analyzer());
  EXPECT_TRUE(h.analyzer()->started());

  // A cold start whose session has stopped by the time it finishes only
  // keeps the format, whether the session is gone or still finishing beside
  // a newer one: the microphone is not its any more.
  for (const bool newer : {false, true}) {
    SCOPED_TRACE(newer ? "a newer session started" : "torn down");
    AnalyzerHarness late;
    late.r->invalidateAnalyzerPrewarm("test", false);
    // Start and stop follow each other without draining the clock, so the cold start is still
    // under way when its session has stopped. It finishes at runUntilIdle() below, by which time
    // the session is torn down or has a successor.
    ASSERT_TRUE(late.r->startListening());
    late.r->stopListening();
    if (newer) {
      ASSERT_TRUE(late.r->startListening());
    } else {
      late.r->tearDownSession(false, false, false);
    }
    late.desktop.time->runUntilIdle();
    // The work isn't lost: the prewarmed state is filled for the next session although the one
    // that asked for it has stopped.
    EXPECT_TRUE(late.r->isAnalyzerReady());
    EXPECT_TRUE(late.linesStartingWith("SA_START_BEGIN session=1 ").empty());
    // Only the newer session's own start makes an analyzer.
    EXPECT_EQ(late.analysis->analyzers().size(), newer ? 1u : 0u);
    EXPECT_TRUE(late.classic->tasks().empty());
  }
}

}  // namespace
}  // namespace vk::testsupport
