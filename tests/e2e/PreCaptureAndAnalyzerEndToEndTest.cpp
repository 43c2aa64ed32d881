#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DictationHarness.h"

// Whole dictations with the SpeechAnalyzer engine, and holds of the trigger
// key with a pre-capture engine, on the simulated desktop's virtual clock.

namespace vk::testsupport {
namespace {

TranscriberResult finalResult(const std::string& text) {
  TranscriberResult r;
  r.isFinal = true;
  r.text.runs = {{text, 0.9}};
  return r;
}

TEST(AnalyzerDictationEndToEndTest, AHoldFromKeyDownToInsertion) {
  struct Case {
    const char* name;
    std::vector<std::string> partials;
    std::vector<std::string> finalsAfterStop;
    std::string inserted;
  };
  const Case cases[] = {
      {"the final result completes the partial", {"book the", "book the meeting room"},
       {"book the meeting room for friday"}, "book the meeting room for friday"},
      {"a final that lost its tail keeps the longer partial",
       {"book the meeting room for friday afternoon with the design team"}, {"book the"},
       "book the meeting room for friday afternoon with the design team"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DictationHarness h;
    auto notes = h.openApplication(3100, "org.example.Notes", "Notes");
    h.recognizer().setEngine(SpeechEngine::dictation);
    h.desktop.time->runUntilIdle();

    h.holdToTalk();
    ASSERT_TRUE(h.listening());
    // The session's own analyzer; a preview sidecar runs beside it.
    std::shared_ptr<sim::SimSpeechAnalyzer> analyzer;
    for (const auto& made : h.analysis->analyzers())
      if (made->module().kind == TranscriberKind::dictation) analyzer = made;
    ASSERT_TRUE(analyzer) << "the session runs on the analyzer";
    for (const auto& partial : c.partials) {
      h.hear();
      analyzer->deliverText(partial, false);
      h.desktop.time->runUntilIdle();
    }
    EXPECT_GT(h.recognizer().audioLevel().value(), 0.0f);
    for (const auto& text : c.finalsAfterStop) analyzer->finalResults.push_back(finalResult(text));
    h.release();
    h.advance(DictationCoordinator::hotkeyStopTailSeconds);
    ASSERT_FALSE(h.listening());
    h.advance(1.0);

    EXPECT_EQ(notes->focusedField->text(), c.inserted);
    ASSERT_EQ(h.history().size(), 1u);
    EXPECT_EQ(h.history()[0].engine, "dictation");
    EXPECT_EQ(h.history()[0].pastedText, c.inserted);
  }
}

// The Dual engine listens from the moment the key goes down: what is said
// before the hold threshold reaches the session's recogniser first.
TEST(PreCaptureEndToEndTest, AHoldHandsItsFirstWordsToTheSession) {
  DictationHarness h;
  auto notes = h.openApplication(3100, "org.example.Notes", "Notes");
  ASSERT_EQ(h.recognizer().engine(), SpeechEngine::dual);
  h.press();
  ASSERT_TRUE(h.audioEngine()) << "the microphone runs before the hold is decided";
  ASSERT_TRUE(h.audioEngine()->isRunning());
  // A quarter of a second of speech, as much as fits before the hold.
  for (int i = 0; i < 24; ++i) h.hear();
  h.advance(KeyMonitor::holdThresholdSeconds);
  ASSERT_TRUE(h.listening());
  EXPECT_EQ(h.linesStartingWith("DUAL_SEED_REPLAY session=1 attempt=1 strategy=anchored samples=4104 ").size(), 1u);

  h.hear();
  // Both recognisers get the seed first, in tap-sized pieces, then the live audio.
  const size_t seedChunks = (24 * 171 + 511) / 512;
  EXPECT_EQ(h.analysis->lastAnalyzer()->input()->appendedCount(), seedChunks + 1);
  auto audio = h.classic->lastTask()->request()->audio()->takeAll();
  ASSERT_EQ(audio.size(), seedChunks + 1);
  size_t seedFrames = 0;
  for (size_t i = 0; i < seedChunks; ++i) {
    EXPECT_EQ(audio[i]->format(), AudioFormat::float32(16000, 1)) << "the seed comes first";
    seedFrames += audio[i]->frameLength();
  }
  EXPECT_EQ(seedFrames, 24 * 171u);
  EXPECT_EQ(audio.back()->format().sampleRate, 48000.0);

  h.say("first words then the rest");
  h.release();
  h.advance(DictationCoordinator::hotkeyStopTailSeconds);
  h.finishHearing("first words then the rest");
  EXPECT_EQ(notes->focusedField->text(), "first words then the rest");
}

TEST(PreCaptureEndToEndTest, AKeyReleasedBeforeTheHoldLeavesNoCaptureRunning) {
  DictationHarness h;
  h.press();
  auto engine = h.audioEngine();
  ASSERT_TRUE(engine && engine->isRunning());
  for (int i = 0; i < 8; ++i) h.hear();
  h.advance(0.2);
  h.release();
  h.advance(0.29);
  EXPECT_TRUE(engine->isRunning()) << "within the grace a second tap may still come";
  h.advance(0.01);
  EXPECT_FALSE(h.listening());
  EXPECT_FALSE(engine->isRunning());
  EXPECT_FALSE(engine->hasTap());
  // The words heard before the release are gone: with passive pre-capture a
  // press keeps what the ring holds, and the next hold's session finds nothing.
  h.desktop.defaults->set(recognizer_keys::passivePreCaptureEnabled, true);
  h.holdToTalk();
  ASSERT_TRUE(h.listening());
  EXPECT_EQ(h.linesStartingWith("DUAL_SEED_REPLAY_SKIP session=1 attempt=1 strategy=unavailable reason=empty_ring"),
            std::vector<std::string>{"DUAL_SEED_REPLAY_SKIP session=1 attempt=1 strategy=unavailable reason=empty_ring"});
}

}  // namespace
}  // namespace vk::testsupport
