#include <gtest/gtest.h>

#include "RecognizerHarness.h"
#include "RepeatedSessions.h"

namespace vk {
namespace {

using Profile = SpeechAnalyzerPrewarmProfile;
using testsupport::RecognizerHarness;
using testsupport::SessionHarness;

class AnalyzerPrewarmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    r = h.make();
    h.clearLines();
  }
  size_t count(const std::string& prefix) const { return h.linesStartingWith(prefix).size(); }
  // A pre-warm from scratch of that profile; the asset requests it made.
  int warmAfresh(Profile profile) {
    const int queries = h.analysis->assetQueries;
    r->invalidateAnalyzerPrewarm("test", false);
    r->prewarmSpeechAnalyzer(profile);
    h.desktop.time->runUntilIdle();
    return h.analysis->assetQueries - queries;
  }

  RecognizerHarness h;
  std::shared_ptr<SpeechRecognizer> r;
};

TEST_F(AnalyzerPrewarmTest, WarmsOnceAndSkipsTheDuplicateRequest) {
  r->prewarmSpeechAnalyzer(Profile::dictationTranscriber);
  r->prewarmSpeechAnalyzer(Profile::dictationTranscriber);
  EXPECT_EQ(count("Pre-warm already in progress; skipping duplicate request"), 1u);
  h.desktop.time->runUntilIdle();
  EXPECT_TRUE(r->isAnalyzerReady());
  EXPECT_EQ(h.converters->madeCount(), 0u) << "the converter object comes with the first buffer";
  EXPECT_EQ(h.analysis->formatQueries, 1);
  EXPECT_EQ(count("Pre-warm complete: 16000.0Hz, 1ch"), 1u);

  h.clearLines();
  r->prewarmSpeechAnalyzer(Profile::dictationTranscriber);
  EXPECT_TRUE(h.lines().empty()) << "a warm profile does nothing, says nothing";

  // A session starts on what the pre-warm found: the analyzer hears the
  // microphone in the pre-warmed format, converted from the first buffer on.
  ASSERT_TRUE(r->startListening());
  h.desktop.time->runUntilIdle();
  EXPECT_EQ(h.analysis->formatQueries, 1);
  h.microphone->queue(sim::sineWave(300, 0.3f, 512.0 / 48000.0, 48000));
  h.engines->lastEngine()->deliver(1);
  h.desktop.time->runUntilIdle();
  auto heard = h.analysis->lastAnalyzer()->input()->takeAll();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0]->format(), AudioFormat::int16(16000, 1));
  EXPECT_GE(h.converters->madeCount(), 1u);
  r->stopListening();
  h.desktop.time->runUntilIdle();
  h.engines->lastEngine()->stop();
}

// The analyzer is warm for Dual; the start of every session counts towards its renewal.
void warmDual(SessionHarness& h) {
  h.r->prewarmSpeechAnalyzer(Profile::dictationTranscriber);
  h.desktop.time->runUntilIdle();
}

// Starts until the periodic renewal of the pre-warm; healthy sessions in between.
std::optional<int> startsUntilPeriodicRenewal(SessionHarness& h) {
  return testsupport::startsUntilLine(h, "Transcriber prewarm invalidated: re-prewarm triggered: periodic (25 sessions)",
                                      30, [&h](int) { testsupport::finishAnalyzerSession(h); });
}

TEST_F(AnalyzerPrewarmTest, ANewProfileCancelsTheRunningOne) {
  r->setEngine(SpeechEngine::speechTranscriber);
  r->prewarmSpeechAnalyzer(Profile::dictationTranscriber);
  r->prewarmSpeechAnalyzer(Profile::speechTranscriber);
  h.desktop.time->runUntilIdle();
  EXPECT_EQ(r->analyzerPrewarmProfile(), Profile::speechTranscriber);
  EXPECT_TRUE(r->isAnalyzerReady());
  EXPECT_EQ(count("Pre-warm complete:"), 1u) << "the cancelled task stores nothing";
  EXPECT_EQ(r->menuEngineReadiness().value(), MenuEngineReadiness::ready());
}

TEST(AnalyzerPrewarmUpkeepTest, InvalidationWhileWarmingCancels) {
  SessionHarness h(SpeechEngine::dual);
  warmDual(h);
  // Seven sessions on the warm analyzer, the last two with results of low confidence.
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(h.start());
    testsupport::finishAnalyzerSession(h, i == 5 ? std::optional(0.3) : i == 6 ? std::optional(0.4) : std::nullopt);
  }
  ASSERT_EQ(h.r->recentConfidences(), (std::vector<double>{0.3, 0.4}));
  h.r->invalidateAnalyzerPrewarm("device change", false);
  h.r->prewarmSpeechAnalyzer(Profile::dictationTranscriber);
  h.clearLines();
  h.r->invalidateAnalyzerPrewarm("deep disconnect", true);
  h.desktop.time->runUntilIdle();
  EXPECT_FALSE(h.r->isAnalyzerReady());
  EXPECT_EQ(h.r->analyzerPrewarmProfile(), std::nullopt);
  EXPECT_TRUE(h.r->recentConfidences().empty());
  EXPECT_EQ(h.linesStartingWith("Transcriber prewarm invalidated: "),
            std::vector<std::string>{"Transcriber prewarm invalidated: deep disconnect"});
  EXPECT_EQ(h.r->menuEngineReadiness().value(), MenuEngineReadiness::notReady("Preparing Dual…"));
  // The session count starts over: the periodic renewal is a whole period away.
  warmDual(h);
  EXPECT_EQ(startsUntilPeriodicRenewal(h), 25);
}

TEST(AnalyzerPrewarmUpkeepTest, InvalidationWithoutUpkeepResetKeepsTheCounters) {
  SessionHarness h(SpeechEngine::dual);
  warmDual(h);
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(h.start());
    testsupport::finishAnalyzerSession(h);
  }
  h.r->invalidateAnalyzerPrewarm("test", false);
  // The seven sessions still count: the renewal comes with the 25th.
  warmDual(h);
  EXPECT_EQ(startsUntilPeriodicRenewal(h), 18);
}

TEST_F(AnalyzerPrewarmTest, AStaleHandleClearingLeavesTheNewTaskAlone) {
  r->prewarmSpeechAnalyzer(Profile::dictationTranscriber);
  h.desktop.time->step();  // the first task runs and queues its result
  r->prewarmSpeechAnalyzer(Profile::speechTranscriber);
  h.desktop.time->step();  // the first task's result, for another profile by now
  h.desktop.time->step();  // the second task runs and queues its result
  h.desktop.time->step();  // the first task asks to clear its handle: not the second one's
  // The second task is still held: a request for its profile waits for it.
  r->prewarmSpeechAnalyzer(Profile::speechTranscriber);
  EXPECT_EQ(count("Pre-warm already in progress; skipping duplicate request"), 1u);
  h.desktop.time->runUntilIdle();
  EXPECT_EQ(r->analyzerPrewarmProfile(), Profile::speechTranscriber);
  EXPECT_TRUE(r->isAnalyzerReady());
}

TEST_F(AnalyzerPrewarmTest, AssetsAreDownloadedOnceAndRemembered) {
  h.analysis->assets[TranscriberKind::dictation] = sim::SimSpeechAnalysis::Assets::needDownload;
  r->prewarmSpeechAnalyzer(Profile::dictationTranscriber);
  h.desktop.time->runUntilIdle();
  EXPECT_EQ(count("Pre-warm: downloading model for en-us..."), 1u);
  ASSERT_TRUE(r->isAnalyzerReady());

  EXPECT_EQ(warmAfresh(Profile::dictationTranscriber), 0) << "a remembered key asks nothing";
  EXPECT_EQ(count("Pre-warm: downloading model for en-us..."), 1u);
  EXPECT_EQ(warmAfresh(Profile::speechTranscriber), 1) << "each module has its own key";
  h.locales->setCurrent("de_DE");
  EXPECT_EQ(warmAfresh(Profile::dictationTranscriber), 0) << "without a recogniser of its own, de-de warms en-us";
  h.classic->availableLocales.insert("en-GB");
  h.locales->setCurrent("en_GB");
  EXPECT_EQ(warmAfresh(Profile::dictationTranscriber), 1) << "another locale is another key";
  EXPECT_EQ(warmAfresh(Profile::dictationTranscriber), 0);
}

TEST_F(AnalyzerPrewarmTest, AFailedPrewarmIsRetriedByTheNextRequest) {
  h.analysis->assets[TranscriberKind::dictation] = sim::SimSpeechAnalysis::Assets::downloadFails;
  r->prewarmSpeechAnalyzer(Profile::dictationTranscriber);
  h.desktop.time->runUntilIdle();
  EXPECT_EQ(count("Pre-warm failed: download failed"), 1u);
  EXPECT_FALSE(r->isAnalyzerReady());

  // The failed key is not remembered: the next request asks again.
  h.analysis->assets[TranscriberKind::dictation] = sim::SimSpeechAnalysis::Assets::installed;
  const int queries = h.analysis->assetQueries;
  r->prewarmSpeechAnalyzer(Profile::dictationTranscriber);
  h.desktop.time->runUntilIdle();
  EXPECT_TRUE(r->isAnalyzerReady());
  EXPECT_EQ(h.analysis->assetQueries, queries + 1);
}

TEST_F(AnalyzerPrewarmTest, NoCompatibleFormat) {
  h.analysis->bestFormats[TranscriberKind::speech] = std::nullopt;
  r->setEngine(SpeechEngine::speechTranscriber);
  r->updateMenuEngineReadiness();
  r->prewarmSpeechAnalyzer(Profile::speechTranscriber);
  h.desktop.time->runUntilIdle();
  EXPECT_EQ(count("Pre-warm: no compatible audio format"), 1u);
  EXPECT_FALSE(r->isAnalyzerReady());
  EXPECT_EQ(r->menuEngineReadiness().value(), MenuEngineReadiness::notReady("Preparing Speech Transcriber…"));
  // The failed task is let go: the next request warms afresh instead of waiting on it.
  h.clearLines();
  const int queries = h.analysis->formatQueries;
  r->prewarmSpeechAnalyzer(Profile::speechTranscriber);
  EXPECT_EQ(count("Pre-warming the speech recogniser..."), 1u);
  EXPECT_EQ(count("Pre-warm already in progress"), 0u);
  h.desktop.time->runUntilIdle();
  EXPECT_EQ(h.analysis->formatQueries, queries + 1) << "the format is asked for again";
}

TEST_F(AnalyzerPrewarmTest, ModulesOfTheProfiles) {
  h.classic->availableLocales.insert("en-GB");
  h.locales->setCurrent("en_GB");
  r->prewarmSpeechAnalyzer(Profile::dictationTranscriber);
  h.desktop.time->runUntilIdle();
  r->prewarmSpeechAnalyzer(Profile::speechTranscriber);
  h.desktop.time->runUntilIdle();
  EXPECT_EQ(h.analysis->formatQueries, 2);
  // Both modules' en-gb assets are remembered; en-us ones are not.
  EXPECT_EQ(warmAfresh(Profile::dictationTranscriber), 0);
  EXPECT_EQ(warmAfresh(Profile::speechTranscriber), 0);
  h.locales->setCurrent("en_US");
  EXPECT_EQ(warmAfresh(Profile::speechTranscriber), 1);
}

}  // namespace
}  // namespace vk
