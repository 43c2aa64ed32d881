#include <gtest/gtest.h>

#include "RecognizerHarness.h"

namespace vk {
namespace {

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
  EXPECT_TRUE(r->analyzerReady);
  EXPECT_EQ(r->analyzerFormat, AudioFormat::int16(16000, 1));
  ASSERT_TRUE(r->bufferConverter);
  EXPECT_EQ(r->bufferConverter->converter(), nullptr) << "the converter object comes with the first buffer";
  EXPECT_FALSE(r->prewarmTask.has_value());
  EXPECT_EQ(h.analysis->formatQueries, 1);
  EXPECT_EQ(count("Pre-warm complete: 16000.0Hz, 1ch"), 1u);

  h.clearLines();
  r->prewarmSpeechAnalyzer(Profile::dictationTranscriber);
  EXPECT_TRUE(h.lines().empty()) << "a warm profile does nothing, says nothing";
}

TEST_F(AnalyzerPrewarmTest, ANewProfileCancelsTheRunningOne) {
  r->engine = SpeechEngine::speechTranscriber;
  r->prewarmSpeechAnalyzer(Profile::dictationTranscriber);
  r->prewarmSpeechAnalyzer(Profile::speechTranscriber);
  h.desktop.time->runUntilIdle();
  EXPECT_EQ(r->analyzerPrewarmProfile, Profile::speechTranscriber);
  EXPECT_TRUE(r->analyzerReady);
  EXPECT_EQ(count("Pre-warm complete:"), 1u) << "the cancelled task stores nothing";
  EXPECT_EQ(r->menuEngineReadiness.value(), MenuEngineReadiness::ready());
}

TEST_F(AnalyzerPrewarmTest, InvalidationWhileWarmingCancels) {
  r->prewarmSpeechAnalyzer(Profile::dictationTranscriber);
  r->sessionsSincePrewarm = 7;
  r->recentConfidences = {0.3, 0.4};
  r->invalidateAnalyzerPrewarm("deep disconnect", true);
  h.desktop.time->runUntilIdle();
  EXPECT_FALSE(r->analyzerReady);
  EXPECT_EQ(r->analyzerPrewarmProfile, std::nullopt);
  EXPECT_EQ(r->sessionsSincePrewarm, 0);
  EXPECT_TRUE(r->recentConfidences.empty());
  EXPECT_EQ(h.linesStartingWith("SpeechAnalyzer prewarm invalidated: "),
            std::vector<std::string>{"SpeechAnalyzer prewarm invalidated: deep disconnect"});
  EXPECT_EQ(r->menuEngineReadiness.value(), MenuEngineReadiness::notReady("Preparing Dual…"));
}

TEST_F(AnalyzerPrewarmTest, InvalidationWithoutUpkeepResetKeepsTheCounters) {
  r->sessionsSincePrewarm = 7;
  r->invalidateAnalyzerPrewarm("test", false);
  EXPECT_EQ(r->sessionsSincePrewarm, 7);
}

TEST_F(AnalyzerPrewarmTest, AStaleHandleClearingLeavesTheNewTaskAlone) {
  r->prewarmSpeechAnalyzer(Profile::dictationTranscriber);
  h.desktop.time->step();  // the first task runs and queues its result
  r->prewarmSpeechAnalyzer(Profile::speechTranscriber);
  h.desktop.time->step();  // the first task's result, for another profile by now
  h.desktop.time->step();  // the second task runs and queues its result
  h.desktop.time->step();  // the first task asks to clear its handle: not the second one's
  EXPECT_TRUE(r->prewarmTask.has_value());
  r->prewarmSpeechAnalyzer(Profile::speechTranscriber);
  EXPECT_EQ(count("Pre-warm already in progress; skipping duplicate request"), 1u);
  h.desktop.time->runUntilIdle();
  EXPECT_EQ(r->analyzerPrewarmProfile, Profile::speechTranscriber);
  EXPECT_TRUE(r->analyzerReady);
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
  EXPECT_FALSE(r->analyzerReady);
  EXPECT_FALSE(r->hasEnsuredAssets("DictationTranscriber.en-us"));

  h.analysis->assets[TranscriberKind::dictation] = sim::SimSpeechAnalysis::Assets::installed;
  r->prewarmSpeechAnalyzer(Profile::dictationTranscriber);
  h.desktop.time->runUntilIdle();
  EXPECT_TRUE(r->analyzerReady);
}

TEST_F(AnalyzerPrewarmTest, NoCompatibleFormat) {
  h.analysis->bestFormats[TranscriberKind::speech] = std::nullopt;
  r->engine = SpeechEngine::speechTranscriber;
  r->updateMenuEngineReadiness();
  r->prewarmSpeechAnalyzer(Profile::speechTranscriber);
  h.desktop.time->runUntilIdle();
  EXPECT_EQ(count("Pre-warm: no compatible audio format"), 1u);
  EXPECT_FALSE(r->analyzerReady);
  EXPECT_FALSE(r->prewarmTask.has_value());
  EXPECT_EQ(r->menuEngineReadiness.value(), MenuEngineReadiness::notReady("Preparing SpeechTranscriber…"));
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
