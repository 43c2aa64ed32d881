#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "SessionHarness.h"

// The pre-capture ring on the simulated desktop: the trigger key goes down,
// the microphone starts at once, and a hold that becomes a session finds the
// first words in the ring.

namespace vk::testsupport {
namespace {

constexpr double micRate = 48000;
constexpr size_t framesPerBuffer = 512;

// Audio at the microphone's rate, cut into whole tap buffers.
std::vector<float> wholeBuffers(std::vector<float> samples) {
  samples.resize((samples.size() + framesPerBuffer - 1) / framesPerBuffer * framesPerBuffer, 0.0f);
  return samples;
}

struct PreCaptureHarness : SessionHarness {
  explicit PreCaptureHarness(SpeechEngine engine = SpeechEngine::dual)
      : SessionHarness(engine, true,
                       engine == SpeechEngine::parakeetTDT ? std::make_shared<FakeParakeetEngine>() : nullptr) {}

  // The key goes down and the ring hears `audio` while the hold threshold runs.
  void pressAndHear(const std::vector<float>& audio) {
    r->prepareForHotkeyHold();
    desktop.time->runUntilIdle();
    const auto buffers = wholeBuffers(audio);
    microphone->queue(buffers);
    if (auto engine = audioEngine()) engine->deliver(buffers.size() / framesPerBuffer);
    advance(0.35);
  }
  // The first buffer the session's recogniser was given.
  std::shared_ptr<const PCMBuffer> firstRecognizerBuffer() {
    auto audio = task()->request()->audio()->takeAll();
    return audio.empty() ? nullptr : audio.front();
  }
  bool captureRunning() {
    auto engine = audioEngine();
    return engine && (engine->isRunning() || engine->hasTap());
  }
  // How many samples the ring holds now, as the next hold's session replays
  // them: with passive pre-capture on, a press keeps the ring's samples
  // instead of clearing them, and nothing more is heard before the start.
  std::optional<size_t> nextHoldSeedSamples() {
    if (r->isListening().value()) stop();
    desktop.defaults->set(recognizer_keys::passivePreCaptureEnabled, true);
    clearLines();
    r->prepareForHotkeyHold();
    advance(0.35);
    start();
    if (!linesStartingWith("DUAL_SEED_REPLAY_SKIP ").empty()) return 0;
    for (const char* prefix : {"DUAL_SEED_REPLAY ", "PreCapture: seed strategy="}) {
      for (const auto& line : linesStartingWith(prefix)) return seedSamples(line);
    }
    return std::nullopt;
  }
  // The samples= field of a seed line.
  static std::optional<size_t> seedSamples(const std::string& line) {
    const auto at = line.find(" samples=");
    if (at == std::string::npos) return std::nullopt;
    return std::stoul(line.substr(at + 9));
  }
};


TEST(PreCaptureTest, TheKeyGoingDownStartsTheRingOnThePreparedMainEngine) {
  PreCaptureHarness h;
  h.clearLines();
  const size_t made = h.engines->madeCount();
  h.r->prepareForHotkeyHold();
  ASSERT_TRUE(h.audioEngine());
  EXPECT_TRUE(h.audioEngine()->isRunning());
  EXPECT_TRUE(h.audioEngine()->hasTap());
  EXPECT_EQ(h.engines->madeCount(), made + 1) << "the main engine feeds the ring: no second engine";
  const std::vector<std::string> expected = {
      "Hotkey prepare: pre-preparing main engine and priming pre-capture ring (engine=Dual)",
      "AudioEngine: pre-prepared audio engine during hold threshold (engine=Dual)",
      "PreCapture: starting prepared main engine engine=Dual resetBuffer=true micSR=48000.0 micCh=1",
      "PreCapture armed: 48000.0Hz -> 16000Hz ring 2.0s source=main engine=Dual",
  };
  EXPECT_EQ(h.lines(), expected);

  h.microphone->queue(sim::sineWave(300, 0.3f, 10 * framesPerBuffer / micRate, micRate));
  h.audioEngine()->deliver(10);
  // The hold is primed: the session carries the ring through its start and
  // is seeded with all the ring heard.
  h.advance(0.35);
  h.clearLines();
  ASSERT_TRUE(h.start());
  EXPECT_EQ(h.linesStartingWith("PreCapture: carrying startup capture through session cleanup (engine=Dual)").size(), 1u);
  auto seed = h.linesStartingWith("PreCapture: seed strategy=");
  ASSERT_EQ(seed.size(), 1u);
  EXPECT_EQ(PreCaptureHarness::seedSamples(seed[0]), 10 * 171u) << "171 ring samples of each 48 kHz buffer";
}

TEST(PreCaptureTest, OnlyTheEnginesThatUsePreCaptureListenBeforeTheHold) {
  for (SpeechEngine engine : {SpeechEngine::classic, SpeechEngine::dictation, SpeechEngine::speechTranscriber}) {
    SCOPED_TRACE(displayName(engine));
    PreCaptureHarness h(engine);
    const size_t made = h.engines->madeCount();
    h.r->prepareForHotkeyHold();
    EXPECT_EQ(h.engines->madeCount(), made) << "no engine for a ring";
    EXPECT_FALSE(h.captureRunning());
    EXPECT_TRUE(h.linesStartingWith("PreCapture armed:").empty());
  }
}

TEST(PreCaptureTest, AHoldThatBecomesASessionReplaysItsSeedFirst) {
  const std::vector<float> speech = sim::sineWave(300, 0.3f, 0.5, micRate);
  const std::vector<float> murmur = sim::sineWave(300, 0.014f, 0.5, micRate);
  std::vector<float> click = sim::silence(0.4, micRate);
  click.insert(click.end(), 6, 0.2f);
  struct Case {
    const char* name;
    std::vector<float> heard;
    PreCaptureSeedStrategy strategy;
  };
  const Case cases[] = {
      {"speech from the key press", speech, PreCaptureSeedStrategy::anchored},
      {"a murmur", murmur, PreCaptureSeedStrategy::hotkeyRelaxed},
      {"a click just before the hold", click, PreCaptureSeedStrategy::hotkeyBuffered},
      {"silence", sim::silence(0.4, micRate), PreCaptureSeedStrategy::unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PreCaptureHarness h;
    h.pressAndHear(c.heard);
    const auto ringEngine = h.audioEngine();
    ASSERT_TRUE(ringEngine && ringEngine->hasTap());
    // The converter makes 171 ring samples of each 512-frame buffer.
    const size_t ringSize = wholeBuffers(c.heard).size() / framesPerBuffer * 171;
    h.clearLines();
    ASSERT_TRUE(h.start());
    EXPECT_EQ(h.audioEngine(), ringEngine) << "the session took over the running ring engine";
    EXPECT_EQ(h.linesStartingWith("ParakeetEngine: adopted pre-capture engine as the main engine").size(), 1u);
    EXPECT_EQ(h.linesStartingWith(std::string("PreCapture: seed strategy=") + rawName(c.strategy)).size(), 1u);
    EXPECT_TRUE(h.audioEngine()->hasTap()) << "the session's own tap replaced the ring's";

    h.hear();
    auto first = h.firstRecognizerBuffer();
    ASSERT_TRUE(first);
    if (c.strategy == PreCaptureSeedStrategy::unavailable) {
      EXPECT_EQ(first->format().sampleRate, micRate) << "no seed: live audio comes first";
    } else {
      EXPECT_EQ(first->format(), AudioFormat::float32(16000, 1));
      EXPECT_LE(first->frameLength(), ringSize);
      EXPECT_GT(first->frameLength(), 0u);
    }
  }
}

TEST(PreCaptureTest, AHoldReleasedEarlyLeavesNoCaptureRunning) {
  PreCaptureHarness h;
  h.r->prepareForHotkeyHold();
  h.microphone->queue(sim::sineWave(300, 0.3f, 4 * framesPerBuffer / micRate, micRate));
  h.audioEngine()->deliver(4);
  h.advance(0.2);
  h.r->cancelHotkeyHoldPreparation();
  EXPECT_EQ(h.linesStartingWith("PreCapture: scheduled deferred teardown after grace=0.30s (covers second-tap window)").size(),
            1u);
  h.advance(0.29);
  EXPECT_TRUE(h.captureRunning()) << "a second tap may still come";
  h.advance(0.01);
  EXPECT_FALSE(h.captureRunning());
  EXPECT_EQ(h.linesStartingWith("PreCapture: grace period expired — tearing down idle hotkey ring").size(), 1u);
  EXPECT_EQ(h.nextHoldSeedSamples(), 0u) << "the ring was emptied";
}

TEST(PreCaptureTest, APressWithinTheGraceKeepsTheRing) {
  PreCaptureHarness h;
  h.r->prepareForHotkeyHold();
  h.r->cancelHotkeyHoldPreparation();
  h.advance(0.2);
  h.r->prepareForHotkeyHold();
  h.advance(1.0);
  EXPECT_TRUE(h.captureRunning());
  EXPECT_TRUE(h.linesStartingWith("PreCapture: grace period expired").empty());
  EXPECT_EQ(h.linesStartingWith("PreCapture armed:").size(), 1u) << "the armed ring is kept, not restarted";
}

// A double tap: the session starts inside the grace without a hold, so it
// finds the ring not primed and starts without a seed.
TEST(PreCaptureTest, ADoubleTapSessionDropsTheRingAndHasNoSeed) {
  PreCaptureHarness h;
  h.r->prepareForHotkeyHold();
  h.microphone->queue(sim::sineWave(300, 0.3f, 8 * framesPerBuffer / micRate, micRate));
  h.audioEngine()->deliver(8);
  h.advance(0.2);
  h.r->cancelHotkeyHoldPreparation();
  h.advance(0.1);
  h.clearLines();
  ASSERT_TRUE(h.start());
  EXPECT_TRUE(h.linesStartingWith("PreCapture: seed strategy=").empty());
  EXPECT_EQ(h.linesStartingWith("PreCapture: stopping engine running=true clearSamples=true").size(), 1u);
  h.hear();
  auto first = h.firstRecognizerBuffer();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->format().sampleRate, micRate);
  h.hearFor(1.0, true);
  EXPECT_TRUE(h.linesStartingWith("PreCapture: grace period expired").empty()) << "the session start cancelled it";
  EXPECT_TRUE(h.captureRunning()) << "the session's capture runs on past the grace";
  EXPECT_FALSE(h.task()->request()->audio()->takeAll().empty());
  EXPECT_EQ(h.nextHoldSeedSamples(), 0u) << "the start emptied the ring";
}

TEST(PreCaptureTest, ARingThatCannotStartStaysIdle) {
  PreCaptureHarness h;
  h.microphone->failNextStarts(1, SystemError("sim", 1, "input busy"));
  h.r->prepareForHotkeyHold();
  EXPECT_EQ(h.linesStartingWith("PreCapture unavailable: input busy (engine=Dual)").size(), 1u);
  EXPECT_FALSE(h.captureRunning()) << "neither running nor tapped";
  ASSERT_TRUE(h.start());
  EXPECT_TRUE(h.linesStartingWith("PreCapture: seed strategy=").empty());
  // The recogniser's first audio is the live microphone's, not a seed.
  h.hear();
  auto first = h.firstRecognizerBuffer();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->format().sampleRate, micRate);
}

TEST(PreCaptureTest, PassivePreCaptureKeepsTheRingBetweenSessionsOfAnIdleLocalAIEngine) {
  PreCaptureHarness h(SpeechEngine::parakeetTDT);
  h.desktop.defaults->set(recognizer_keys::passivePreCaptureEnabled, true);
  h.clearLines();
  h.r->tearDownSession(false, false, false);
  auto ring = h.audioEngine();
  ASSERT_TRUE(ring && ring->isRunning() && ring->hasTap());
  EXPECT_EQ(h.linesStartingWith("PreCapture armed: 48000.0Hz -> 16000Hz ring 2.0s source=dedicated engine=Vantrel Kesto Local AI")
                .size(),
            1u);
  // Enough for a seed: a hold's shortest is 0.08 s.
  h.microphone->queue(sim::sineWave(300, 0.3f, 12 * framesPerBuffer / micRate, micRate));
  ring->deliver(12);
  h.r->prepareForHotkeyHold();
  h.r->cancelHotkeyHoldPreparation();
  h.advance(1.0);
  EXPECT_TRUE(ring->isRunning() && ring->hasTap()) << "an early release leaves a passive ring running";
  // The next hold's session is seeded with all the ring heard before the first press.
  EXPECT_EQ(h.nextHoldSeedSamples(), 12 * 171u) << "a press keeps what the ring heard before it";

  // Dual never re-arms passively.
  PreCaptureHarness dual(SpeechEngine::dual);
  dual.desktop.defaults->set(recognizer_keys::passivePreCaptureEnabled, true);
  dual.clearLines();
  dual.r->tearDownSession(false, false, false);
  EXPECT_FALSE(dual.captureRunning());
  EXPECT_TRUE(dual.linesStartingWith("PreCapture armed:").empty());
  ring->stop();
}

}  // namespace
}  // namespace vk::testsupport
