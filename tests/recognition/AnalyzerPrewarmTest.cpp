#include <gtest/gtest.h>

#include "RecognizerHarness.h"

namespace vk {
namespace {

using Access = SpeechRecognizerTestAccess;

using Profile = SpeechAnalyzerPrewarmProfile;
using testsupport::RecognizerHarness;

class AnalyzerPrewarmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    r = h.make();
    h.clearLines();
  }
  size_t count(const std::string& prefix) const { return h.linesStartingWith(prefix).size(); }

  RecognizerHarness h;
  std::shared_ptr<SpeechRecognizer> r;
};

TEST_F(AnalyzerPrewarmTest, WarmsOnceAndSkipsTheDuplicateRequest) {
  r->prewarmSpeechAnalyzer(Profile::dictationTranscriber);
  r->prewarmSpeechAnalyzer(Profile::dictationTranscriber);
  EXPECT_EQ(count("Pre-warm already in progress; skipping duplicate request"), 1u);
  h.desktop.time->runUntilIdle();
  EXPECT_TRUE(r->isAnalyzerReady());
  EXPECT_EQ(Access::analyzerFormat(*r), AudioFormat::int16(16000, 1));
  ASSERT_TRUE(Access::bufferConverter(*r));
  EXPECT_EQ(Access::bufferConverter(*r)->converter(), nullptr) << "the converter object comes with the first buffer";
  EXPECT_FALSE(Access::hasPrewarmTask(*r));
  EXPECT_EQ(h.analysis->formatQueries, 1);
  EXPECT_EQ(count("Pre-warm complete: 16000.0Hz, 1ch"), 1u);

  h.clearLines();
  r->prewarmSpeechAnalyzer(Profile::dictationTranscriber);
  EXPECT_TRUE(h.lines().empty()) << "a warm profile does nothing, says nothing";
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

TEST_F(AnalyzerPrewarmTest, InvalidationWhileWarmingCancels) {
  r->prewarmSpeechAnalyzer(Profile::dictationTranscriber);
  Access::setSessionsSincePrewarm(*r, 7);
  Access::setRecentConfidences(*r, {0.3, 0.4});
  r->invalidateAnalyzerPrewarm("deep disconnect", true);
  h.desktop.time->runUntilIdle();
  EXPECT_FALSE(r->isAnalyzerReady());
  EXPECT_EQ(r->analyzerPrewarmProfile(), std::nullopt);
  EXPECT_EQ(Access::sessionsSincePrewarm(*r), 0);
  EXPECT_TRUE(r->recentConfidences().empty());
  EXPECT_EQ(h.linesStartingWith("SpeechAnalyzer prewarm invalidated: "),
            std::vector<std::string>{"SpeechAnalyzer prewarm invalidated: deep disconnect"});
  EXPECT_EQ(r->menuEngineReadiness().value(), MenuEngineReadiness::notReady("Preparing Dual…"));
}

TEST_F(AnalyzerPrewarmTest, InvalidationWithoutUpkeepResetKeepsTheCounters) {
  Access::setSessionsSincePrewarm(*r, 7);
  r->invalidateAnalyzerPrewarm("test", false);
  EXPECT_EQ(Access::sessionsSincePrewarm(*r), 7);
}

TEST_F(AnalyzerPrewarmTest, AStaleHandleClearingLeavesTheNewTaskAlone) {
  r->prewarmSpeechAnalyzer(Profile::dictationTranscriber);
  h.desktop.time->step();  // the first task runs and queues its result
  r->prewarmSpeechAnalyzer(Profile::speechTranscriber);
  h.desktop.time->step();  // the first task's result, for another profile by now
  h.desktop.time->step();  // the second task runs and queues its result
  h.desktop.time->step();  // the first task asks to clear its handle: not the second one's
  EXPECT_TRUE(Access::hasPrewarmTask(*r));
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
  EXPECT_TRUE(r->hasEnsuredAssets("DictationTranscriber.en-us"));
  EXPECT_FALSE(r->hasEnsuredAssets("SpeechTranscriber.en-us")) << "each module has its own key";

  int queries = h.analysis->assetQueries;
  TranscriberModule module;
  module.kind = TranscriberKind::dictation;
  r->ensureAnalyzerAssets(module, "SA cold");
  EXPECT_EQ(h.analysis->assetQueries, queries) << "a remembered key asks nothing";

  h.locales->setCurrent("en_GB");
  r->ensureAnalyzerAssets(module, "SA cold");
  EXPECT_EQ(h.analysis->assetQueries, queries + 1) << "another locale is another key";
  EXPECT_TRUE(r->hasEnsuredAssets("DictationTranscriber.en-gb"));
}

TEST_F(AnalyzerPrewarmTest, AFailedPrewarmIsRetriedByTheNextRequest) {
  h.analysis->assets[TranscriberKind::dictation] = sim::SimSpeechAnalysis::Assets::downloadFails;
  r->prewarmSpeechAnalyzer(Profile::dictationTranscriber);
  h.desktop.time->runUntilIdle();
  EXPECT_EQ(count("Pre-warm failed: download failed"), 1u);
  EXPECT_FALSE(r->isAnalyzerReady());
  EXPECT_FALSE(r->hasEnsuredAssets("DictationTranscriber.en-us"));

  h.analysis->assets[TranscriberKind::dictation] = sim::SimSpeechAnalysis::Assets::installed;
  r->prewarmSpeechAnalyzer(Profile::dictationTranscriber);
  h.desktop.time->runUntilIdle();
  EXPECT_TRUE(r->isAnalyzerReady());
}

TEST_F(AnalyzerPrewarmTest, NoCompatibleFormat) {
  h.analysis->bestFormats[TranscriberKind::speech] = std::nullopt;
  r->setEngine(SpeechEngine::speechTranscriber);
  r->updateMenuEngineReadiness();
  r->prewarmSpeechAnalyzer(Profile::speechTranscriber);
  h.desktop.time->runUntilIdle();
  EXPECT_EQ(count("Pre-warm: no compatible audio format"), 1u);
  EXPECT_FALSE(r->isAnalyzerReady());
  EXPECT_FALSE(Access::hasPrewarmTask(*r));
  EXPECT_EQ(r->menuEngineReadiness().value(), MenuEngineReadiness::notReady("Preparing SpeechTranscriber…"));
}

TEST_F(AnalyzerPrewarmTest, ModulesOfTheProfiles) {
  h.locales->setCurrent("en_GB");
  r->prewarmSpeechAnalyzer(Profile::dictationTranscriber);
  h.desktop.time->runUntilIdle();
  r->prewarmSpeechAnalyzer(Profile::speechTranscriber);
  h.desktop.time->runUntilIdle();
  EXPECT_EQ(h.analysis->formatQueries, 2);
  EXPECT_TRUE(r->hasEnsuredAssets("DictationTranscriber.en-gb"));
  EXPECT_TRUE(r->hasEnsuredAssets("SpeechTranscriber.en-gb"));
}

}  // namespace
}  // namespace vk
