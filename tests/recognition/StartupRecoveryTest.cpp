#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "SessionHarness.h"
#include "recognition/DualCaptureLiveness.h"
#include "recognition/dual/DualPath.h"

namespace vk {
namespace {

using testsupport::FakeParakeetEngine;
using testsupport::SessionHarness;

constexpr uint64_t ms = 1'000'000;

// What the microphone does from the key press on, in seconds of the session.
struct MicScript {
  int failedStarts = 0;
  // The source delivers nothing from `suspendAt` until `resumeAt`.
  std::optional<double> suspendAt, resumeAt;
  // The key goes up at this moment (the stop itself comes later).
  std::optional<double> stopRequestAt;
};

MicScript live() { return {}; }
MicScript silent(double from, std::optional<double> until = std::nullopt) {
  MicScript m;
  m.suspendAt = from;
  m.resumeAt = until;
  return m;
}
MicScript failingStarts(int count) {
  MicScript m;
  m.failedStarts = count;
  return m;
}
MicScript keyUpAt(MicScript m, double at) {
  m.stopRequestAt = at;
  return m;
}

// A session of `engine` whose microphone follows the script: every 50 ms a
// buffer of speech, unless the source is suspended then.
struct RecoveryHarness : SessionHarness {
  explicit RecoveryHarness(SpeechEngine engine) {
    if (engine == SpeechEngine::parakeetTDT) {
      parakeetLoader = [this] { return testsupport::fakeLoader("/usr/bin/python3", {parakeet}); };
    }
    if (r->engine() != engine) r->setEngine(engine);
    desktop.time->runUntilIdle();
  }

  void run(const MicScript& script, double seconds) {
    if (script.failedStarts) microphone->failNextStarts(script.failedStarts, SystemError("sim", 1, "input busy"));
    auto suspendedAt = [&](double t) {
      return script.suspendAt && t + 1e-9 >= *script.suspendAt && !(script.resumeAt && t + 1e-9 >= *script.resumeAt);
    };
    microphone->setSuspended(suspendedAt(0));
    ASSERT_TRUE(start());
    for (int tick = 0; tick * 0.05 < seconds - 1e-9; ++tick) {
      const double t = tick * 0.05;
      microphone->setSuspended(suspendedAt(t));
      if (script.stopRequestAt && std::abs(t - *script.stopRequestAt) < 1e-9) r->noteStopRequested();
      if (r->isListening().value()) hear();
      advance(0.05);
    }
  }

  std::vector<std::string> recoveryLines() const {
    std::vector<std::string> out;
    for (const auto& line : lines())
      if (line.rfind("Startup recovery", 0) == 0 || line.rfind("DUAL_RECOVERY", 0) == 0 ||
          line.rfind("DUAL_INTERNAL_STOP", 0) == 0)
        out.push_back(line.substr(0, line.find(" attempt=") == std::string::npos ? line.size() : line.find(" attempt=")));
    return out;
  }

  std::shared_ptr<FakeParakeetEngine> parakeet = std::make_shared<FakeParakeetEngine>();
};

// Every rung of every ladder, driven by the microphone alone.
TEST(StartupRecoveryTest, EveryLadderOnTheVirtualClock) {
  const std::string classicNone = "Startup recovery: classic no_tap_buffers";
  const std::string parakeetNone = "Startup recovery: parakeet no_tap_buffers";
  struct Case {
    const char* name;
    SpeechEngine engine;
    MicScript mic;
    std::vector<std::string> recovery;
    bool listening;
    std::vector<std::string> alsoLogged = {};
  };
  const Case cases[] = {
      // Classic: one hard retry, then the session ends.
      {"classic, audio at once", SpeechEngine::classic, live(), {}, true},
      {"classic, audio late but before the probe", SpeechEngine::classic, silent(0.0, 0.4), {}, true},
      {"classic, audio after the probe: the retry hears it", SpeechEngine::classic, silent(0.0, 0.5),
       {classicNone + ", hard retry (attempt 1/1) after cooldown"}, true},
      {"classic, no audio at all", SpeechEngine::classic, silent(0.0),
       {classicNone + ", hard retry (attempt 1/1) after cooldown", classicNone + ", no further retries"}, false},
      {"classic, audio stops mid-session", SpeechEngine::classic, silent(1.0), {}, true},
      {"classic, the engine fails to start once", SpeechEngine::classic, failingStarts(1),
       {"Startup recovery: classic engine_start_failed, hard retry (attempt 1/1) after cooldown"}, true},
      {"classic, the engine fails to start twice", SpeechEngine::classic, failingStarts(2),
       {"Startup recovery: classic engine_start_failed, hard retry (attempt 1/1) after cooldown",
        "Startup recovery: classic engine_start_failed, no further retries"},
       false},
      {"classic, the key went up before the probe", SpeechEngine::classic, keyUpAt(silent(0.0), 0.3),
       {"Startup recovery skipped (classic): stop already requested"}, true},
      {"classic, the key went up during the cooldown", SpeechEngine::classic, keyUpAt(silent(0.0), 0.5),
       {classicNone + ", hard retry (attempt 1/1) after cooldown"}, true},
      // Dictation: a hard retry, then the classic fallback, then the end.
      {"dictation, audio after the retry", SpeechEngine::dictation, silent(0.0, 0.6),
       {"Startup recovery: SA no_tap_buffers, hard retry (attempt 1/1) after cooldown"}, true,
       {"SA_WATCHDOG_FIRE session=1 t=450 tapCount=0 speechFrames=0 yields=0 results=0 lastTapAgeMs=-1 "
        "firstYieldSinceStartMs=-1 firstResultSinceStartMs=-1"}},
      {"dictation, audio only once it fell back to classic", SpeechEngine::dictation, silent(0.0, 1.1),
       {"Startup recovery: SA no_tap_buffers, hard retry (attempt 1/1) after cooldown",
        "Startup recovery: SA no_tap_buffers, falling back to Classic for this session"},
       true},
      {"dictation, no audio at all", SpeechEngine::dictation, silent(0.0),
       {"Startup recovery: SA no_tap_buffers, hard retry (attempt 1/1) after cooldown",
        "Startup recovery: SA no_tap_buffers, falling back to Classic for this session",
        classicNone + ", no further retries"},
       false},
      // Local AI: soft, then hard, then an internal stop.
      {"Local AI, audio once the tap is back", SpeechEngine::parakeetTDT, silent(0.0, 0.55),
       {parakeetNone + ", soft retry (attempt 1/2) after cooldown"}, true,
       {"softResetAudioTap: tap removed, engine still running",
        "ParakeetEngine: soft recovery — tap reinstalled on running engine"}},
      {"Local AI, audio after the hard retry", SpeechEngine::parakeetTDT, silent(0.0, 1.1),
       {parakeetNone + ", soft retry (attempt 1/2) after cooldown",
        parakeetNone + ", hard retry (attempt 2/2) after cooldown"},
       true},
      {"Local AI, no audio at all", SpeechEngine::parakeetTDT, silent(0.0),
       {parakeetNone + ", soft retry (attempt 1/2) after cooldown",
        parakeetNone + ", hard retry (attempt 2/2) after cooldown",
        parakeetNone + ", Vantrel Kesto Local AI retries exhausted — stopping"},
       false},
      {"Local AI, the engine fails to start once", SpeechEngine::parakeetTDT, failingStarts(1),
       {"Startup recovery: parakeet engine_start_failed, soft retry (attempt 1/2) after cooldown",
        "Startup recovery: parakeet soft_retry_engine_dead, hard retry (attempt 2/2) after cooldown"},
       true, {"ParakeetEngine: soft retry failed — engine not running"}},
      // Dual: one retry without the custom language model, then an internal stop.
      {"Dual, audio after the retry", SpeechEngine::dual, silent(0.0, 0.8),
       {"DUAL_RECOVERY_TRIGGER session=1 reason=no_tap_buffers retry=1/1",
        "DUAL_RECOVERY_RETRY_CLM_DISABLED session=1",
        "Startup recovery: dual no_tap_buffers, soft retry (attempt 1/1) after cooldown"},
       true, {"DUAL_ENGINE_SOFT_RESET session=1 attempt=1 reason=no_tap_buffers"}},
      {"Dual, no audio at all", SpeechEngine::dual, silent(0.0),
       {"DUAL_RECOVERY_TRIGGER session=1 reason=no_tap_buffers retry=1/1",
        "DUAL_RECOVERY_RETRY_CLM_DISABLED session=1",
        "Startup recovery: dual no_tap_buffers, soft retry (attempt 1/1) after cooldown",
        "DUAL_RECOVERY_EXHAUSTED session=1 reason=no_tap_buffers retries=1/1",
        "DUAL_INTERNAL_STOP_BEGIN reason=recovery_exhausted session=1",
        "DUAL_INTERNAL_STOP_END reason=recovery_exhausted session=1"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecoveryHarness h(c.engine);
    h.run(c.mic, 3.0);
    EXPECT_EQ(h.recoveryLines(), c.recovery);
    EXPECT_EQ(h.r->isListening().value(), c.listening);
    EXPECT_EQ(h.internalStops, c.listening ? 0 : 1);
    for (const auto& line : c.alsoLogged) EXPECT_EQ(h.linesStartingWith(line).size(), 1u) << line;
    // A session still listening at the end hears its microphone, unless the key already went up.
    if (c.listening && !c.mic.stopRequestAt && !(c.mic.suspendAt && !c.mic.resumeAt)) {
      ASSERT_TRUE(h.audioEngine());
      EXPECT_TRUE(h.audioEngine()->isRunning());
      EXPECT_TRUE(h.audioEngine()->hasTap());
    }
  }
}

TEST(StartupRecoveryTest, EachRetryCallsTheOwnerFirstAndARetryOfAGoneSessionDoesNothing) {
  RecoveryHarness h(SpeechEngine::classic);
  int restarts = 0;
  h.r->setOnRecoveryWillRestart([&] { ++restarts; });
  h.microphone->setSuspended(true);
  ASSERT_TRUE(h.start());
  h.advance(0.45);
  EXPECT_EQ(restarts, 1);
  const size_t tasks = h.classic->tasks().size();
  // The session ends inside the cooldown: the retry finds nothing to restart.
  h.stop();
  h.advance(1.0);
  EXPECT_EQ(h.classic->tasks().size(), tasks);
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(h.recoveryLines().size(), 1u);
}

// A dictation session that has fallen back to classic stops as a classic one.
TEST(StartupRecoveryTest, AClassicFallbackStopsItsClassicRequest) {
  RecoveryHarness h(SpeechEngine::dictation);
  h.run(silent(0.0, 1.1), 1.5);
  ASSERT_TRUE(h.task());
  EXPECT_FALSE(h.task()->request()->audio()->isFinished());
  h.stop();
  EXPECT_TRUE(h.task()->request()->audio()->isFinished());
  EXPECT_EQ(h.linesStartingWith("SA_STOP_BEGIN").size(), 0u);
}

TEST(StartupRecoveryTest, ADualRetryHoldsBackTheKeyReleaseForHalfASecond) {
  RecoveryHarness h(SpeechEngine::dual);
  h.microphone->setSuspended(true);
  ASSERT_TRUE(h.start());
  h.advance(0.45);
  ASSERT_EQ(h.linesStartingWith("DUAL_RECOVERY_TRIGGER").size(), 1u);
  EXPECT_TRUE(h.r->session()->dual()->customLanguageModelDisabled());
  EXPECT_TRUE(h.r->shouldDeferStopForRecovery());
  h.advance(0.49);
  EXPECT_TRUE(h.r->shouldDeferStopForRecovery());
  h.advance(0.01);
  EXPECT_FALSE(h.r->shouldDeferStopForRecovery());
}

// MARK: Dual probes

TEST(StartupRecoveryTest, DualVerdictsFromTheAttemptsTelemetry) {
  const uint64_t now = 10'000 * ms;
  struct Case {
    const char* name;
    int taps, speech, primary, classic;
    std::optional<uint64_t> lastTapAgo;
    DualCaptureLivenessDecision startup, health;
  };
  using D = DualCaptureLivenessDecision;
  const Case cases[] = {
      {"no buffer", 0, 0, 0, 0, std::nullopt, D::noTapBuffers, D::noTapBuffers},
      {"one buffer 150 ms ago", 1, 0, 0, 0, 150 * ms, D::healthy, D::tapWithoutUsableCapture},
      {"one buffer 250 ms ago", 1, 0, 0, 0, 250 * ms, D::tapStalledAfterFirstBuffer, D::tapWithoutUsableCapture},
      {"one buffer stamped later than now", 1, 0, 0, 0, std::nullopt, D::healthy, D::tapWithoutUsableCapture},
      {"two buffers, long ago", 2, 1, 0, 0, 900 * ms, D::healthy, D::engineProcessingStall},
      {"a primary result", 0, 0, 1, 0, std::nullopt, D::healthy, D::healthy},
      {"a classic result", 5, 0, 0, 1, 900 * ms, D::healthy, D::healthy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DualAttemptTelemetry t(now - 3000 * ms);
    t.tapCount = c.taps;
    t.speechFrameCount = c.speech;
    t.primaryResultCount = c.primary;
    t.classicResultCount = c.classic;
    if (c.taps) t.lastTapUptime = c.lastTapAgo ? now - *c.lastTapAgo : now + 5 * ms;
    EXPECT_EQ(dual_liveness::startupVerdict(t, now), c.startup);
    EXPECT_EQ(dual_liveness::healthVerdict(t), c.health);
  }
}

TEST(StartupRecoveryTest, TheSpeechGraceOfAStalledLookingAttempt) {
  struct Case {
    std::optional<int64_t> firstSpeechMs;
    int64_t attemptAgeMs;
    int deferrals;
    std::optional<int64_t> left;
  };
  const Case cases[] = {
      {1000, 3200, 0, 300},        {1000, 3200, 1, 300},          {1000, 3200, 2, std::nullopt},
      {1000, 3500, 1, std::nullopt}, {std::nullopt, 3200, 0, std::nullopt}, {3300, 3200, 0, std::nullopt},
      {0, 2499, 0, 1},
  };
  for (const auto& c : cases) {
    DualAttemptTelemetry t(1000 * ms);
    t.tapCount = 10;
    t.speechFrameCount = 3;
    if (c.firstSpeechMs) t.firstSpeechUptime = 1000 * ms + static_cast<uint64_t>(*c.firstSpeechMs) * ms;
    EXPECT_EQ(dual_liveness::speechGraceLeftMs(t, c.attemptAgeMs, c.deferrals), c.left)
        << c.firstSpeechMs.value_or(-1) << " " << c.attemptAgeMs << " " << c.deferrals;
  }
}

// A Dual session whose microphone the test drives buffer by buffer, with
// the probes its start arms for the first attempt.
struct DualProbeHarness : RecoveryHarness {
  DualProbeHarness() : RecoveryHarness(SpeechEngine::dual) {}
  // One buffer of silence (or speech) at the current moment.
  void buffer(bool speech = false) { hear(speech); }
  // Every 0.05 s from now until `seconds` have passed: silent buffers up to
  // `buffers` in all, of which `speech` from `speechAt` seconds on carry speech.
  void feed(double seconds, int buffers, int speech = 0, std::optional<double> speechAt = std::nullopt) {
    int silent = buffers - speech;
    for (int tick = 0; tick * 0.05 < seconds - 1e-9; ++tick) {
      const double t = tick * 0.05;
      if (speechAt && t + 1e-9 >= *speechAt && speech > 0) {
        buffer(true);
        --speech;
      } else if (silent > 0) {
        buffer(false);
        --silent;
      }
      advance(0.05);
    }
  }
  // Tenth by tenth of a second of the attempt, from `from` to `until`:
  // `each` at that moment, then the clock. When the probe reset the
  // attempt's decoders for `reason`; none when it never did.
  std::optional<double> resetMoment(const std::string& reason, double from, double until,
                                    const std::function<void(double)>& each) {
    const std::string reset = "DUAL_ENGINE_SOFT_RESET session=1 attempt=1 reason=" + reason;
    for (int tenth = static_cast<int>(from * 10 + 0.5); tenth <= static_cast<int>(until * 10 + 0.5); ++tenth) {
      const double t = tenth / 10.0;
      each(t);
      advance(0.1);
      if (!linesStartingWith(reset).empty()) return t + 0.1;
    }
    return std::nullopt;
  }
  void expectResetAt(std::optional<double> resetAt, std::optional<double> expected) const {
    if (expected) {
      ASSERT_TRUE(resetAt);
      EXPECT_NEAR(*resetAt, *expected, 0.05);
    } else {
      EXPECT_FALSE(resetAt) << "reset at " << *resetAt;
      EXPECT_TRUE(linesStartingWith("DUAL_RECOVERY_TRIGGER").empty());
    }
  }
};

TEST(StartupRecoveryTest, TheDualStartupProbeCallsASingleStaleBufferAStall) {
  for (const double age : {0.15, 0.25}) {
    SCOPED_TRACE(age);
    DualProbeHarness h;
    ASSERT_TRUE(h.start());
    EXPECT_FALSE(h.linesStartingWith("DUAL_WATCHDOG_ARM session=1 attempt=1 kind=startupProbe delayMs=450 attemptAgeMs=0").empty());
    h.advance(0.45 - age);
    h.buffer();
    h.advance(age);
    const bool stalled = age > 0.2;
    const std::string decision = stalled ? "tapStalledAfterFirstBuffer" : "healthy";
    EXPECT_EQ(h.linesStartingWith("DUAL_WATCHDOG_FIRE session=1 attempt=1 kind=startupProbe t=450 attemptAgeMs=450 "
                                  "tapCount=1 speechFrames=0 primaryResults=0 classicResults=0 lastTapAgeMs=" +
                                  std::to_string(static_cast<int>(age * 1000 + 0.5)) + " decision=" + decision)
                  .size(),
              1u);
    EXPECT_EQ(h.linesStartingWith("DUAL_TAP_STALL session=1 attempt=1 t=450 tapCount=1").size(), stalled ? 1u : 0u);
    EXPECT_EQ(h.linesStartingWith("DUAL_RECOVERY_TRIGGER session=1 reason=tap_stalled_after_first_buffer").size(),
              stalled ? 1u : 0u);
  }
}

TEST(StartupRecoveryTest, TheDualProbesWaitLongerOnBluetooth) {
  for (bool bluetooth : {false, true}) {
    SCOPED_TRACE(bluetooth);
    DualProbeHarness h;
    sim::SimAudioDevice device;
    device.transportType = bluetooth ? transport::bluetooth : transport::builtIn;
    h.devices->setDevice(5, device);
    h.devices->setDefault(AudioDirection::input, 5);
    h.clearLines();
    ASSERT_TRUE(h.start());
    const std::string startup = bluetooth ? "2000" : "450";
    const std::string health = bluetooth ? "6000" : "3200";
    EXPECT_EQ(h.linesStartingWith("DUAL_WATCHDOG_ARM session=1 attempt=1 kind=startupProbe delayMs=" + startup).size(), 1u);
    EXPECT_EQ(h.linesStartingWith("DUAL_WATCHDOG_ARM session=1 attempt=1 kind=healthProbe delayMs=" + health).size(), 1u);
    // A capture that works: three buffers and a result of the primary.
    for (int i = 0; i < 3; ++i) h.buffer();
    h.analysis->lastAnalyzer()->deliverText("hello", false);
    h.desktop.time->runUntilIdle();
    h.advance(bluetooth ? 1.99 : 0.44);
    EXPECT_TRUE(h.linesStartingWith("DUAL_WATCHDOG_FIRE").empty());
    h.advance(0.01);
    EXPECT_EQ(h.linesStartingWith("DUAL_WATCHDOG_FIRE session=1 attempt=1 kind=startupProbe").size(), 1u);
    h.advance(bluetooth ? 3.99 : 2.74);
    EXPECT_TRUE(h.linesStartingWith("DUAL_WATCHDOG_FIRE session=1 attempt=1 kind=healthProbe").empty());
    h.advance(0.01);
    EXPECT_EQ(h.linesStartingWith("DUAL_WATCHDOG_FIRE session=1 attempt=1 kind=healthProbe").size(), 1u);
  }
}

// The health probe at 3.2 s, with what the attempt has seen by then: the
// microphone delivers for the first 3 s at most.
TEST(StartupRecoveryTest, TheDualHealthProbeTimelines) {
  struct Case {
    const char* name;
    int taps, speech;
    std::optional<double> firstSpeechAt;
    // The microphone runs at the output device's rate, which the start accepted.
    bool formatStale;
    // A primary result arrives at this moment of the attempt.
    std::optional<double> resultAt;
    std::vector<std::string> lines;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"no buffer", 0, 0, std::nullopt, false, std::nullopt,
       {"DUAL_HEALTH_CHECK session=1 attempt=1 t=3200 hasTap=false hasSpeech=false hasPrimary=false hasClassic=false "
        "avgRMS=0.0000 maxRMS=0.0000 maxPeak=0.0000 lastTapAgeMs=-1 attemptAgeMs=3200 decision=noTapBuffers"},
       "no_tap_buffers"},
      {"buffers without speech", 40, 0, std::nullopt, false, std::nullopt, {}, "tap_without_usable_capture"},
      {"buffers without speech at an accepted output rate", 40, 0, std::nullopt, true, std::nullopt,
       {"DUAL_HEALTH_SKIP_FORMAT_STALE session=1 attempt=1 decision=tapWithoutUsableCapture tapCount=40 "
        "reason=output_device_rate_accepted"},
       std::nullopt},
      {"speech long ago and no result", 40, 10, 0.2, false, std::nullopt, {}, "engine_processing_stall"},
      {"speech at 1 s: waits until 2.5 s after it", 40, 10, 1.0, false, std::nullopt,
       {"DUAL_HEALTH_DEFER session=1 attempt=1 deferral=1/2 deferMs=300 firstSpeechMs=1000 attemptAgeMs=3200 "
        "decision=engineProcessingStall",
        "DUAL_HEALTH_DEFER_RECHECK session=1 attempt=1 deferral=1 attemptAgeMs=3500 decision=engineProcessingStall"},
       "engine_processing_stall"},
      {"speech at 2 s: a result comes within the wait", 40, 10, 2.0, false, 3.6,
       {"DUAL_HEALTH_DEFER session=1 attempt=1 deferral=1/2 deferMs=1300",
        "DUAL_HEALTH_DEFER_RECHECK session=1 attempt=1 deferral=1 attemptAgeMs=4500 decision=healthy"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DualProbeHarness h;
    if (c.formatStale) {
      sim::SimAudioDevice microphone;
      microphone.transportType = transport::usb;
      microphone.inputChannels = std::vector<uint32_t>{1};
      microphone.nominalSampleRate = 44100;
      h.devices->setDevice(5, microphone);
      h.devices->setDefault(AudioDirection::input, 5);
    }
    ASSERT_TRUE(h.start());
    ASSERT_EQ(h.r->session()->dual()->formatStaleAccepted(), c.formatStale);
    if (c.taps == 0) {
      // The key goes up before the startup probe and is held again within
      // the stop's tail: the probe retries nothing, the health probe decides.
      h.advance(0.3);
      h.r->noteStopRequested();
      h.advance(0.2);
      h.r->withdrawStopRequest();
      h.advance(2.7);
    } else {
      h.feed(3.0, c.taps, c.speech, c.firstSpeechAt);
      h.advance(0.2);
    }
    if (c.resultAt) {
      h.advance(*c.resultAt - 3.2);
      h.analysis->lastAnalyzer()->deliverText("hello", false);
      h.desktop.time->runUntilIdle();
    }
    h.advance(2.0);
    for (const auto& line : c.lines) EXPECT_EQ(h.linesStartingWith(line).size(), 1u) << line;
    const auto triggers = h.linesStartingWith("DUAL_RECOVERY_TRIGGER session=1 reason=");
    if (c.reason) {
      ASSERT_EQ(triggers.size(), 1u);
      EXPECT_EQ(triggers[0].rfind("DUAL_RECOVERY_TRIGGER session=1 reason=" + *c.reason + " ", 0), 0u) << triggers[0];
    } else {
      EXPECT_TRUE(triggers.empty());
    }
  }
}

// Speech long ago and no result yet, but a decoder that keeps decoding what
// it was given is slow, not stalled: the probe looks again every two seconds
// and resets only a decoder that stopped making progress, or one that shows
// none for as long as the safety timer would wait for it.
TEST(StartupRecoveryTest, TheDualHealthProbeWaitsForDecodersThatKeepDecoding) {
  struct Case {
    const char* name;
    // Each second from the start, until then, this decoder decodes more.
    double classicDecodesUntil, primaryDecodesUntil;
    // Until then the primary still loads its model and has decoded nothing.
    double primaryPreparesUntil;
    // A primary result arrives at this moment of the attempt.
    std::optional<double> resultAt;
    // When the recovery resets the decoders; none when they are left alone.
    std::optional<double> resetAt;
  };
  const Case cases[] = {
      {"no decoder decodes", 0, 0, 0, std::nullopt, 3.2},
      {"the classic decoder keeps decoding until its result", 12, 0, 0, 11.5, std::nullopt},
      {"the primary keeps decoding until its result", 0, 12, 0, 11.5, std::nullopt},
      {"the primary decodes for a while, then stalls", 0, 6, 0, std::nullopt, 9.2},
      {"both decode, the classic decoder longer", 8, 4, 0, std::nullopt, 11.2},
      {"the primary loads its model, then decodes until its result", 0, 12, 7, 11.5, std::nullopt},
      {"the primary loads its model, then decodes nothing", 0, 0, 7, std::nullopt, 7.2},
      // As long as the safety timer waits for a decoder: thirty looks, two seconds apart.
      {"the primary never ends loading its model", 0, 0, 1000, std::nullopt, 63.2},
      {"the classic decoder decodes on and on without a result", 1000, 0, 0, std::nullopt, 63.2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DualProbeHarness h;
    int restarts = 0;
    h.r->setOnRecoveryWillRestart([&] { ++restarts; });
    ASSERT_TRUE(h.start());
    const auto classic = h.classic->lastTask();
    const auto primary = h.analysis->lastAnalyzer();
    h.feed(3.0, 40, 10, 0.2);
    // What each decoder got through while the microphone delivered.
    if (c.classicDecodesUntil > 0) classic->decodedSamples = 48000;
    if (c.primaryDecodesUntil > 0 && c.primaryPreparesUntil == 0) primary->decodedSamples = 48000;
    primary->preparing = c.primaryPreparesUntil > 0;
    const auto resetAt = h.resetMoment("engine_processing_stall", 3.0, 70.0, [&](double t) {
      if (std::abs(t - std::round(t)) < 1e-9) {
        if (t >= c.primaryPreparesUntil) primary->preparing = false;
        if (t <= c.classicDecodesUntil) classic->decodedSamples += 16000;
        if (t <= c.primaryDecodesUntil && !primary->preparing) primary->decodedSamples += 16000;
      }
      if (c.resultAt && std::abs(t - *c.resultAt) < 1e-9) {
        primary->deliverText("hello", false);
        h.desktop.time->runUntilIdle();
      }
    });
    EXPECT_EQ(restarts, c.resetAt ? 1 : 0);
    h.expectResetAt(resetAt, c.resetAt);
  }
}

// Buffers without speech-level audio and no result by the probe. Decoders
// that decode none of it, or keep pace with it, hear a silent microphone: a
// dead capture, restarted at the probe. One still working through a backlog
// of what it was given (a quiet speaker on a busy machine), or still getting
// ready to decode, is no dead capture: the probe looks again every two
// seconds, until the decoders keep pace without a word or stop decoding.
TEST(StartupRecoveryTest, TheDualHealthProbeTellsASilentMicrophoneFromDecodersBehindIt) {
  // How much of what it was given a decoder has decoded.
  enum class Pace { none, keepingUp, half, halfThenStops };
  struct Case {
    const char* name;
    Pace classic, primary;
    // Until then the primary loads its model, then decodes at its pace.
    double primaryPreparesUntil;
    // From then on every decoder keeps up.
    std::optional<double> catchUpAt;
    std::optional<double> resultAt;
    std::optional<double> resetAt;
  };
  const Case cases[] = {
      {"no decoder decodes", Pace::none, Pace::none, 0, std::nullopt, std::nullopt, 3.2},
      {"both keep up with the microphone", Pace::keepingUp, Pace::keepingUp, 0, std::nullopt, std::nullopt, 3.2},
      {"the classic decoder works through a backlog until its result", Pace::half, Pace::none, 0, std::nullopt, 8.0,
       std::nullopt},
      {"the primary works through a backlog until its result", Pace::none, Pace::half, 0, std::nullopt, 8.0,
       std::nullopt},
      {"the primary loads its model, then works through its backlog until its result", Pace::none, Pace::half, 6.0,
       std::nullopt, 9.0, std::nullopt},
      {"both work through a backlog, then keep up without a word", Pace::half, Pace::half, 0, 6.0, std::nullopt, 7.2},
      {"both stop decoding far behind", Pace::halfThenStops, Pace::halfThenStops, 0, std::nullopt, std::nullopt, 5.2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DualProbeHarness h;
    ASSERT_TRUE(h.start());
    const auto classic = h.classic->lastTask();
    const auto primary = h.analysis->lastAnalyzer();
    primary->preparing = c.primaryPreparesUntil > 0;
    // Seconds of its audio a decoder has decoded by `t`, of `given`.
    auto decoded = [&c](Pace pace, double t, double given, double& stoppedAt) {
      if (c.catchUpAt && t + 1e-9 >= *c.catchUpAt) return given;
      switch (pace) {
        case Pace::none: return 0.0;
        case Pace::keepingUp: return given;
        case Pace::half: return given / 2;
        case Pace::halfThenStops:
          if (t < 2.0 - 1e-9) stoppedAt = given / 2;
          return stoppedAt;
      }
      return 0.0;
    };
    double classicStopped = 0, primaryStopped = 0;
    const auto resetAt = h.resetMoment("tap_without_usable_capture", 0, 20.0, [&](double t) {
      // Nine silent buffers a tenth of a second: the microphone's pace.
      h.audioEngine()->deliver(9);
      h.desktop.time->runUntilIdle();
      const double classicGiven = classic->request()->audio()->appendedSeconds();
      const double classicDone = decoded(c.classic, t, classicGiven, classicStopped);
      classic->decodedSamples = static_cast<uint64_t>(classicDone * 16000);
      classic->lagging = classicDone < classicGiven;
      classic->undecodedSeconds = classicGiven - classicDone;
      if (t + 1e-9 >= c.primaryPreparesUntil) primary->preparing = false;
      if (!primary->preparing)
        primary->decodedSamples =
            static_cast<uint64_t>(decoded(c.primary, t, primary->input()->appendedSeconds(), primaryStopped) * 16000);
      if (c.resultAt && std::abs(t - *c.resultAt) < 1e-9) {
        primary->deliverText("hello", false);
        h.desktop.time->runUntilIdle();
      }
    });
    EXPECT_EQ(h.linesStartingWith("DUAL_HEALTH_CHECK session=1 attempt=1 t=3200 hasTap=true hasSpeech=false "
                                  "hasPrimary=false hasClassic=false ")
                  .size(),
              1u);
    h.expectResetAt(resetAt, c.resetAt);
    if (!c.resetAt) {
      EXPECT_FALSE(h.linesStartingWith("DUAL_HEALTH_DECODING session=1 attempt=1 decision=tapWithoutUsableCapture ")
                       .empty());
    }
  }
}

// Two buffers and then nothing: the current attempt's probes find a dead
// capture and retry it; those of an earlier attempt or a stopped session
// do nothing.
// A capture without usable speech is restarted just as the speaker begins:
// the retry's recognisers are made and started while the engine runs on.
// Every buffer the microphone delivers from the press on, the cooldown and
// the restart included, reaches both recognisers of the retry, the earlier
// ones first.
TEST(StartupRecoveryTest, SpeechThatBeginsDuringARestartReachesTheRestartedRecognisers) {
  const struct {
    const char* name;
    double speechFrom;  // seconds after the recovery
  } cases[] = {{"at the recovery", 0.0}, {"during the cooldown", 0.2}, {"after the restart", 0.4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DualProbeHarness h;
    ASSERT_TRUE(h.start());
    const size_t beforeTheRecovery = 64;
    h.feed(3.2, beforeTheRecovery);
    ASSERT_EQ(h.linesStartingWith("DUAL_RECOVERY_TRIGGER session=1 reason=tap_without_usable_capture ").size(), 1u);
    ASSERT_TRUE(h.linesStartingWith("DUAL_START_BEGIN session=1 attempt=2 ").empty());

    size_t heard = beforeTheRecovery, inCooldown = beforeTheRecovery;
    for (double t = 0; t < 0.8 - 1e-9; t += 0.05) {
      const bool restarted = !h.linesStartingWith("DUAL_START_BEGIN session=1 attempt=2 ").empty();
      h.buffer(t + 1e-9 >= c.speechFrom);
      ++heard;
      if (!restarted) ++inCooldown;
      h.advance(0.05);
    }
    ASSERT_EQ(h.r->session()->dual()->activeAttempt(), 2);
    EXPECT_EQ(h.linesStartingWith("DUAL_SEED_REPLAY_SKIP session=1 attempt=2 ").size(), 1u) << "no hold, no ring";
    EXPECT_EQ(h.linesStartingWith("DUAL_RETRY_REPLAY session=1 attempt=2 buffers=" + std::to_string(inCooldown) + " ")
                  .size(),
              1u);
    const auto audio = h.task()->request()->audio()->takeAll();
    ASSERT_EQ(audio.size(), heard);
    EXPECT_EQ(h.analysis->lastAnalyzer()->input()->appendedCount(), heard);
    const size_t firstSpeech = beforeTheRecovery + static_cast<size_t>(c.speechFrom / 0.05 + 0.5);
    for (size_t i = 0; i < audio.size(); ++i) {
      const float* samples = audio[i]->floatChannelData(0);
      const float peak = *std::max_element(samples, samples + audio[i]->frameLength(),
                                           [](float a, float b) { return std::fabs(a) < std::fabs(b); });
      EXPECT_EQ(std::fabs(peak) > 0.1f, i >= firstSpeech) << "buffer " << i;
    }
  }
}

TEST(StartupRecoveryTest, AProbeOfAnEarlierAttemptOrAStoppedSessionDoesNothing) {
  enum class Then { nothing, newerAttempt, stop };
  const struct {
    const char* name;
    Then then;
  } cases[] = {{"the current attempt", Then::nothing}, {"an earlier attempt", Then::newerAttempt},
               {"a stopped session", Then::stop}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DualProbeHarness h;
    int restarts = 0;
    h.r->setOnRecoveryWillRestart([&] { ++restarts; });
    ASSERT_TRUE(h.start());
    if (c.then == Then::newerAttempt) {
      // The first attempt hears nothing: its probe retries the capture as
      // the session's second attempt, whose buffers follow.
      h.advance(0.45);
      ASSERT_EQ(restarts, 1);
      h.advance(0.34);
      ASSERT_EQ(h.linesStartingWith("DUAL_START_BEGIN session=1 attempt=2 ").size(), 1u);
      h.clearLines();
      restarts = 0;
    }
    h.buffer();
    h.buffer();
    if (c.then == Then::stop) h.stop();
    h.advance(4.0);
    const bool probed = c.then == Then::nothing;
    EXPECT_EQ(restarts, probed ? 1 : 0);
    EXPECT_EQ(h.linesStartingWith("DUAL_WATCHDOG_FIRE session=1 attempt=1 kind=startupProbe").size(), probed ? 1u : 0u);
    if (c.then == Then::stop) {
      EXPECT_TRUE(h.recoveryLines().empty());
      EXPECT_TRUE(h.linesStartingWith("DUAL_WATCHDOG_FIRE").empty());
    }
    if (c.then == Then::newerAttempt) {
      EXPECT_TRUE(h.linesStartingWith("DUAL_WATCHDOG_FIRE session=1 attempt=1 ").empty());
      EXPECT_FALSE(h.linesStartingWith("DUAL_WATCHDOG_FIRE session=1 attempt=2 kind=startupProbe").empty());
    }
  }
}

}  // namespace
}  // namespace vk
