/*
 * Runs Local AI sessions against a fake engine, from the audio it is seeded with to the text that
 * reaches finalization, and covers loading, warm-up and recycling. A session is started, hears
 * audio and is stopped; the test then calls the engine's onPartial and onFinal itself, so results
 * arrive exactly when it says. Whether the process is recycled is decided at a start from the last
 * five finals, so several tests run extra sessions just to make that visible. Loader functions are
 * replaced between steps to tell which load supplied which engine.
 */
#include <gtest/gtest.h>

#include "RepeatedSessions.h"
#include "SessionHarness.h"

namespace vk {
namespace {

using testsupport::FakeParakeetEngine;
using testsupport::SessionHarness;

// A Local AI harness whose engine is loaded before the session starts.
struct LocalAIHarness : SessionHarness {
  // The base class is constructed before the members, so localAI is already set when engine copies
  // it.
  LocalAIHarness()
      : SessionHarness(SpeechEngine::parakeetTDT, true, std::make_shared<FakeParakeetEngine>()), engine(localAI) {}
  // Stays the first engine even after a recycle has given the recogniser another one.
  std::shared_ptr<FakeParakeetEngine> engine;
};

// Only a prefix: the count that follows, such as "4/5", varies.
constexpr char recycleLine[] = "ParakeetEngine: recycling process (empty output (";

// Sessions whose finals count empty, then one that does not, in the window of
// five finals the recycle looks at: the start after them recycles the process
// only if the session before them counted empty too.
bool emptyBeforeThreeEmptyAndOneWordFinals(LocalAIHarness& h) {
  // Earlier sessions may have caused a recycle already, so only an additional line counts.
  const size_t before = h.linesStartingWith(recycleLine).size();
  // With an empty final before them the window holds four empty out of five, which recycles;
  // otherwise it holds three, which does not. The closing "words" fills the window without adding
  // an empty one.
  for (const char* text : {"", "", "", "words"}) {
    // A failed start also gives false, the same answer as a session that did not count empty.
    if (!h.start()) return false;
    testsupport::finishLocalAISession(h, text);
  }
  // The recycle happens at a start, so one more is needed after the last final. That session is
  // left running, so the caller should do nothing more with the harness.
  h.start();
  return h.linesStartingWith(recycleLine).size() > before;
}

TEST(LocalAISessionTest, TheEngineStartsWithThePrerollAndThePreCapturedAudio) {
  // A 64 kHz microphone gives the ring 128 samples a buffer.
  struct Case {
    size_t ring;
    size_t seed;
    std::string line;
  };
  // The preroll of 8000 samples is half a second at 16 kHz. Captured audio is added up to 24000
  // samples (1.50 s), so the last case loses 6080 of its 30080.
  const Case cases[] = {
      {0, 0, "ParakeetEngine: startup preroll 8000 samples (0.50s)"},
      {16000, 16000, "ParakeetEngine: seeded pre-capture 16000 samples (1.00s) + startup preroll 8000 samples"},
      {30080, 24000, "ParakeetEngine: seeded pre-capture 24000 samples (1.50s) + startup preroll 8000 samples"},
  };
  for (const auto& c : cases) {
    LocalAIHarness h;
    h.microphone->setFormat(AudioFormat::float32(64000, 1));
    // A hold: the ring hears the audio before the session starts.
    h.r->prepareForHotkeyHold();
    auto ringEngine = h.audioEngine();
    ASSERT_TRUE(ringEngine && ringEngine->hasTap());
    // Four microphone samples make one ring sample, since 64000 / 16000 = 4. The constant 0.25
    // makes captured audio easy to tell from the preroll.
    h.microphone->queue(std::vector<float>(c.ring * 4, 0.25f));
    // 16000 samples take 125 buffers of 128, and 30080 take 235.
    ringEngine->deliver(c.ring / 128);
    h.advance(0.35);
    ASSERT_TRUE(h.start());
    ASSERT_EQ(h.engine->seeds.size(), 1u);
    const auto& seed = h.engine->seeds[0];
    ASSERT_EQ(seed.size(), 8000 + c.seed) << c.ring;
    // The preroll comes first and is nearly silent, within 0.001 of zero but not required to be
    // exactly zero.
    EXPECT_TRUE(std::all_of(seed.begin(), seed.begin() + 8000, [](float v) { return std::fabs(v) <= 0.001f; }));
    EXPECT_TRUE(std::all_of(seed.begin() + 8000, seed.end(), [](float v) { return v == 0.25f; }));
    EXPECT_EQ(h.linesStartingWith(c.line).size(), 1u) << c.ring;
    EXPECT_EQ(h.linesStartingWith("startWithParakeet session=1").size(), 1u);
  }
}

TEST(LocalAISessionTest, TheTapFeedsTheEngineSixteenKilohertzMono) {
  struct Case {
    AudioFormat format;
    size_t buffers;
    size_t samples;
    std::string line;
  };
  // The desktop's converter (here the simulated one) makes 171 samples of a
  // 512-frame buffer at 48 kHz; at 16 kHz it has nothing to do.
  const Case cases[] = {
      {AudioFormat::float32(48000, 1), 3, 3 * 171, "Parakeet mic format: 48000.0Hz, 1ch, band-limited conversion 3:1 -> 16000Hz mono"},
      {AudioFormat::float32(16000, 1), 2, 512 + 512, "Parakeet mic format: 16000.0Hz, 1ch, band-limited conversion -> 16000Hz mono"},
      {AudioFormat::float32(48000, 2), 1, 171, "Parakeet mic format: 48000.0Hz, 2ch, band-limited conversion -> 16000Hz mono"},
  };
  for (const auto& c : cases) {
    LocalAIHarness h;
    h.microphone->setFormat(c.format);
    ASSERT_TRUE(h.start());
    // Each call delivers one buffer, so three at 48 kHz make 3 * 171 = 513 samples.
    for (size_t i = 0; i < c.buffers; ++i) h.hear();
    EXPECT_EQ(h.engine->appended.load(), c.samples) << c.line;
    EXPECT_EQ(h.linesStartingWith(c.line).size(), 1u) << c.line;
    // Capture is reported active once per session, however many buffers follow.
    EXPECT_EQ(h.captureActiveCount, 1);
  }
}

// What a session keeps of the engine's texts, and what reaches finalisation.
TEST(LocalAISessionTest, TheSessionKeepsTheBestTextAndDropsSilentCaptureInventions) {
  struct Case {
    const char* name;
    bool speech;
    std::vector<std::string> partials;
    std::string final;
    std::string committed;
    // Empty when no particular log line is expected.
    std::string line;
    // Judged by the engine's final, not by the text kept: "important" is committed from a partial
    // and still counts as empty, while the ignored "?!" does not.
    bool countsEmpty;
  };
  // "Thank you." appears twice with the same final; only whether speech was heard decides if it is
  // dropped. The first two cases differ in the partial's length: six words outweigh a final of
  // three, four do not.
  const Case cases[] = {
      {"richer partial", true, {"one two three four five six"}, "one two three", "one two three four five six", "", false},
      {"newer final", true, {"one two three four"}, "one two three", "one two three", "", false},
      {"silent thank you", false, {}, "Thank you.",  "",
       "ParakeetEngine: discarded hallucination on silent capture (phrase='Thank you.' captureActive=true residual='')", true},
      {"spoken thank you", true, {}, "Thank you.", "Thank you.", "", false},
      {"silent residual", false, {"Hmm."}, "",  "",
       "ParakeetEngine: discarded silent residual after empty final (captureActive=true sawSpeech=false residual='Hmm.')", true},
      {"spoken word kept", true, {"important"}, "", "important", "", true},
      {"low-signal partial", true, {"…"}, "", "", "", true},
      {"low-signal final", true, {"…hm"}, "?!", "", "ParakeetEngine: ignored low-signal final '?!'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalAIHarness h;
    ASSERT_TRUE(h.start());
    h.hear(c.speech);
    for (const auto& p : c.partials) h.engine->onPartial(p);
    // The stop asks the engine to finalize, and the session then waits for the final delivered
    // below.
    h.stop();
    EXPECT_EQ(h.engine->finalizeCalls, 1);
    h.engine->onFinal(c.final);
    h.desktop.time->runUntilIdle();
    ASSERT_EQ(h.finalization->finalized.size(), 1u);
    EXPECT_EQ(h.finalization->finalized[0].committed, c.committed);
    if (!c.line.empty()) {
      EXPECT_EQ(h.linesStartingWith(c.line).size(), 1u);
    }
    // The final must also cancel the safety timer, which could otherwise act on a session that is
    // already finished.
    EXPECT_FALSE(h.r->session() && h.r->session()->safetyTimerPending());
    // Comes last because it runs further sessions on the same harness and changes its history.
    EXPECT_EQ(emptyBeforeThreeEmptyAndOneWordFinals(h), c.countsEmpty) << "whether the final counted empty";
  }
}

TEST(LocalAISessionTest, TextsOfAnEarlierSessionOrAfterTheStopChangeNothing) {
  LocalAIHarness h;
  ASSERT_TRUE(h.start());
  h.hear();
  // Copies of the first session's callbacks, since the next start gives the engine new ones.
  auto firstPartial = h.engine->onPartial;
  auto firstFinal = h.engine->onFinal;
  h.stop();
  // A partial after the stop must not compete with the final, or its longer text might be chosen
  // instead.
  firstPartial("said after the stop");
  firstFinal("first session");
  // No queue turn has run since firstFinal, so the final is handled within that call.
  ASSERT_EQ(h.finalization->finalized.size(), 1u);
  EXPECT_EQ(h.finalization->finalized[0].committed, "first session");

  ASSERT_TRUE(h.start());
  h.hear();
  // The old callbacks now fire while the second session listens; they must neither finalize it nor
  // add to its text.
  firstPartial("late partial of the first session");
  firstFinal("late final of the first session");
  h.desktop.time->runUntilIdle();
  EXPECT_EQ(h.finalization->finalized.size(), 1u);
  EXPECT_EQ(h.r->session()->committedTranscriptText(), "");
  // Shows that the second session does accept texts, so the empty result above is not just a deaf
  // session.
  h.engine->onPartial("second session");
  EXPECT_EQ(h.r->session()->committedTranscriptText(), "second session");
}

TEST(LocalAISessionTest, TheRecentFinalsKeepTheNewestFive) {
  LocalAIHarness h;
  // Six finals, the first of them empty, leave five with words in the window.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(h.start());
    h.hear();
    h.stop();
    h.engine->onFinal(i == 0 ? "" : "words");
    h.desktop.time->runUntilIdle();
  }
  // The first, empty final has left the window: only four more empty ones
  // make the four of five that recycle the process.
  auto recycledAt = testsupport::startsUntilLine(h, recycleLine, 10,
                                                 [&h](int) { testsupport::finishLocalAISession(h, ""); });
  // Four empty finals are needed first, so the fifth start is the one that recycles.
  EXPECT_EQ(recycledAt, 5);
  EXPECT_EQ(h.linesStartingWith(recycleLine),
            std::vector<std::string>{"ParakeetEngine: recycling process (empty output (4/5))"});
}

TEST(LocalAISessionTest, TheWarmUpEndsLoadedOrUnavailable) {
  struct Case {
    std::optional<std::string> python;
    std::optional<std::string> loadError;
    std::string line;
    bool loaded;
  };
  // In turn: no Python found, a load that fails, and a load that succeeds. Only the last makes the
  // menu report the engine as ready.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "ParakeetEngine: warmup skipped — onnx-asr not installed", false},
      {"/usr/bin/python3", "boom", "ParakeetEngine: warmup failed: boom", false},
      {"/usr/bin/python3", std::nullopt, "ParakeetEngine: warmed up", true},
  };
  for (const auto& c : cases) {
    SessionHarness h;
    auto engine = std::make_shared<FakeParakeetEngine>();
    engine->loadError = c.loadError;
    // Has to be in place before the engine is chosen, because that choice starts the warm-up. The
    // captured references live until the end of the loop body, and the queue is run within it.
    h.parakeetLoader = [&] { return testsupport::fakeLoader(c.python, {engine}); };
    h.r->setEngine(SpeechEngine::parakeetTDT);
    h.desktop.time->runUntilIdle();
    EXPECT_EQ(h.linesStartingWith("ParakeetEngine: warming backend in background...").size(), 1u);
    EXPECT_EQ(h.linesStartingWith(c.line).size(), 1u) << c.line;
    EXPECT_EQ(h.r->menuEngineReadiness().value().isReady(), c.loaded) << c.line;
  }
}

TEST(LocalAISessionTest, WithoutABackendTheSessionGoesToStartupRecovery) {
  SessionHarness h(SpeechEngine::parakeetTDT);  // nothing found by the warm-up
  EXPECT_EQ(h.linesStartingWith("ParakeetEngine: warmup skipped — onnx-asr not installed").size(), 1u);
  // The start tries once more, on demand.
  ASSERT_TRUE(h.start());
  EXPECT_EQ(h.linesStartingWith("ParakeetEngine: on-demand load failed: ").size(), 1u);
  EXPECT_EQ(h.linesStartingWith("ParakeetEngine: unavailable for session").size(), 1u);
  EXPECT_EQ(h.linesStartingWith("Startup recovery: parakeet backend_unavailable").size(), 1u);
}

TEST(LocalAISessionTest, ASessionLoadsItsEngineOnDemandAndALateWarmUpLeavesItAlone) {
  SessionHarness h;
  auto warmed = std::make_shared<FakeParakeetEngine>();
  auto onDemand = std::make_shared<FakeParakeetEngine>();
  h.parakeetLoader = [&] { return testsupport::fakeLoader("/usr/bin/python3", {warmed, onDemand}); };
  // The engine change starts a warm-up; the session starts before it has run.
  h.r->setEngine(SpeechEngine::parakeetTDT);
  // Replaced while the warm-up is still waiting, so that the session's own load gets onDemand.
  h.parakeetLoader = [&] { return testsupport::fakeLoader("/usr/bin/python3", {onDemand}); };
  ASSERT_TRUE(h.start());
  EXPECT_EQ(h.linesStartingWith("ParakeetEngine: backend not ready at session start; loading on demand...").size(), 1u);
  EXPECT_EQ(h.linesStartingWith("ParakeetEngine: backend ready for session").size(), 1u);
  // The session's load overtook the warm-up under way.
  EXPECT_EQ(h.linesStartingWith("ParakeetEngine: an earlier warm-up finished; keeping the current state").size(), 1u);
  // The seed shows which engine the session really uses. The late warm-up must not put its own in
  // that place.
  ASSERT_EQ(onDemand->seeds.size(), 1u);
  h.hear();
  h.stop();
  EXPECT_EQ(onDemand->finalizeCalls, 1);
  // The engine from the overtaken warm-up takes no part in the session.
  EXPECT_EQ(warmed->finalizeCalls, 0);
  onDemand->onFinal("from the session's engine");
  h.desktop.time->runUntilIdle();
  ASSERT_EQ(h.finalization->finalized.size(), 1u);
  EXPECT_EQ(h.finalization->finalized[0].committed, "from the session's engine");
}

// The start returns while the engine loads; a stop meanwhile ends the session
// before its capture, and the loaded engine waits for the next one.
TEST(LocalAISessionTest, AStopWhileTheEngineLoadsEndsTheSessionBeforeItsCapture) {
  SessionHarness h;
  auto warmed = std::make_shared<FakeParakeetEngine>();
  auto onDemand = std::make_shared<FakeParakeetEngine>();
  h.parakeetLoader = [&] { return testsupport::fakeLoader("/usr/bin/python3", {warmed}); };
  h.r->setEngine(SpeechEngine::parakeetTDT);
  h.parakeetLoader = [&] { return testsupport::fakeLoader("/usr/bin/python3", {onDemand}); };
  // No queue turn runs between this call and the stop, so the load is still outstanding when the
  // session ends.
  ASSERT_TRUE(h.r->startListening());
  EXPECT_EQ(onDemand->loads, 0) << "the start waited for the load";
  EXPECT_TRUE(h.r->isListening().value());

  h.r->stopListening();
  h.desktop.time->runUntilIdle();
  // The load is not cancelled by the stop; its engine is kept for later.
  EXPECT_EQ(onDemand->loads, 1);
  EXPECT_TRUE(onDemand->seeds.empty()) << "capture started after the stop";
  EXPECT_EQ(onDemand->finalizeCalls, 0);
  EXPECT_TRUE(h.linesStartingWith("startWithParakeet session=").empty());
  // Not finalized yet, because no engine ever received audio or was asked for a final. The session
  // ends during the four seconds below, with an empty text.
  EXPECT_TRUE(h.finalization->finalized.empty());
  h.advance(4.0);
  ASSERT_EQ(h.finalization->finalized.size(), 1u);
  EXPECT_EQ(h.finalization->finalized[0].committed, "");

  ASSERT_TRUE(h.start());
  EXPECT_EQ(onDemand->seeds.size(), 1u);
  // Still one line, from the first start: the second found the engine loaded and had nothing to
  // wait for.
  EXPECT_EQ(h.linesStartingWith("ParakeetEngine: backend not ready at session start; loading on demand...").size(), 1u);
  // The sum is zero only if neither engine was asked to finalize.
  EXPECT_EQ(warmed->finalizeCalls + onDemand->finalizeCalls, 0);
}

// A recycle at the next start replaces the recogniser's engine; a session
// still finishing keeps its own.
TEST(LocalAISessionTest, ARunningSessionKeepsItsEngineThroughARecycle) {
  LocalAIHarness h;
  auto fresh = std::make_shared<FakeParakeetEngine>();
  // Set after the construction has loaded the first engine, so only the recycle can bring in the
  // fresh one.
  h.parakeetLoader = [&] { return testsupport::fakeLoader("/usr/bin/python3", {fresh}); };
  h.clearLines();  // the construction's own warm-up
  ASSERT_TRUE(h.start());
  h.hear();
  // Recycled in the middle of the session, before its stop has asked for a final.
  h.r->recycleParakeetProcess("test");
  h.desktop.time->runUntilIdle();
  // Proves that the replacement was loaded before the stop, so the session really had the chance
  // to pick the wrong engine.
  EXPECT_EQ(h.linesStartingWith("ParakeetEngine: warmed up").size(), 1u);
  h.stop();
  // The stop goes to the engine that heard the audio; the fresh one has nothing to transcribe.
  EXPECT_EQ(h.engine->finalizeCalls, 1);
  EXPECT_EQ(fresh->finalizeCalls, 0);
}

}  // namespace
}  // namespace vk
