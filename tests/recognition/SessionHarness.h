#pragma once

#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "RecognizerHarness.h"

namespace vk::testsupport {

// Finalisation as the recogniser sees it: `finalizePaste` with its two guards
// (stale session, already finalised), recording every call and the texts a
// real finalisation would read.
class FakeFinalization : public SessionFinalization {
 public:
  struct Finalized {
    uint64_t session = 0;
    std::string committed;
    std::string preview;
  };

  void finalizePaste(uint64_t session) override {
    calls.push_back(session);
    auto r = recognizer.lock();
    const RecognitionSession* current = r ? r->session() : nullptr;
    if (!current || current->id() != session || current->didFinalize()) return;
    r->beginFinalizing(session);
    finalized.push_back({session, current->committedTranscriptText(), r->previewText()});
  }
  void cleanupSession(bool keepAudioEngineRunning, bool keepPreCapture, bool preCaptureFlag) override {
    cleanups.push_back({keepAudioEngineRunning, keepPreCapture, preCaptureFlag});
  }
  void deepDisconnectIfDegraded() override {}
  void recordLateFinal(uint64_t session, const std::string& text, LateFinalSide) override {
    lateFinals.push_back({session, text});
  }
  void lateFinalsEnded(uint64_t) override {}
  void recordUnfinishedAtQuit() override {}

  std::weak_ptr<SpeechRecognizer> recognizer;
  std::vector<uint64_t> calls;
  std::vector<Finalized> finalized;
  std::vector<std::array<bool, 3>> cleanups;
  std::vector<std::pair<uint64_t, std::string>> lateFinals;
};

// Records the live-draft calls the session paths make.
class RecordingBridge : public FakeBridge {
 public:
  struct Polish {
    uint64_t session;
    std::optional<std::string> text;
  };
  void beginLiveDictation(uint64_t session) override { liveDictations.push_back(session); }
  void beginAwaitingFinalPolish(uint64_t session, const std::optional<std::string>& text) override {
    polishes.push_back({session, text});
  }
  void cancelActiveSession(const std::optional<std::string>& reason) override {
    cancelReasons.push_back(reason.value_or(""));
    activeSession.reset();
  }
  void postAudioLevel(uint64_t, float level) override { levels.push_back(level); }

  std::vector<uint64_t> liveDictations;
  std::vector<Polish> polishes;
  std::vector<std::string> cancelReasons;
  std::vector<float> levels;
};

// A recogniser with the classic engine selected, a fake finalisation and
// counters on its upward callbacks; audio and results are driven by hand.
// With `localAI`, every Local AI warm-up finds that engine, so a Local AI
// recogniser holds it once the construction's warm-up has run.
class SessionHarness : public RecognizerHarness {
 public:
  explicit SessionHarness(SpeechEngine engine = SpeechEngine::classic, bool verboseLog = true,
                          std::shared_ptr<FakeParakeetEngine> localAI = nullptr)
      : RecognizerHarness(verboseLog), recordingBridge(std::make_shared<RecordingBridge>()) {
    bridge = recordingBridge;
    if (localAI) parakeetLoader = [localAI] { return fakeLoader("/usr/bin/python3", {localAI}); };
    this->localAI = std::move(localAI);
    // Sessions run their engine alone unless a test asks for the preview
    // sidecar: the SpeechTranscriber it needs supports no locale here.
    sidecarLocales = std::exchange(analysis->locales[TranscriberKind::speech], {});
    r = make();
    r->setFinalization(finalization);
    finalization->recognizer = r;
    if (r->engine() != engine) r->setEngine(engine);
    r->setOnCaptureBecameActive([this] { ++captureActiveCount; });
    r->setOnInternalStop([this] {
      ++internalStops;
      internalStopAt = now();
    });
    desktop.time->runUntilIdle();
  }
  ~SessionHarness() {
    // The tap thread must be gone before the recogniser is.
    if (auto engine = audioEngine()) engine->stop();
  }

  // Starts a session and runs what the start posted.
  bool start() {
    bool started = r->startListening();
    desktop.time->runUntilIdle();
    return started;
  }
  void stop() {
    r->stopListening();
    desktop.time->runUntilIdle();
  }
  std::shared_ptr<sim::SimAudioEngine> audioEngine() const {
    return engines->lastEngine();
  }
  std::shared_ptr<sim::SimClassicTask> task() const { return classic->lastTask(); }

  // One tap buffer of speech (or of silence), then the main queue runs.
  void hear(bool speech = true) {
    if (speech) microphone->queue(sim::sineWave(300, 0.3f, 512.0 / 48000.0, 48000));
    if (auto engine = audioEngine()) engine->deliver(1);
    desktop.time->runUntilIdle();
  }
  // Buffers every `step` seconds for `seconds`.
  void hearFor(double seconds, bool speech, double step = 0.1) {
    for (double t = 0; t + 1e-9 < seconds; t += step) {
      hear(speech);
      desktop.time->advance(step);
    }
  }
  // A classic result, delivered the way the platform does, and what it posted.
  void say(const std::string& text, bool isFinal = false) {
    task()->deliverText(text, isFinal);
    desktop.time->runUntilIdle();
  }
  void advance(double seconds) { desktop.time->advance(seconds); }
  // Whether the simulated desktop holds a default-device listener of the recogniser.
  bool hasDeviceListeners() const {
    return devices->listenerCount(AudioDirection::input) + devices->listenerCount(AudioDirection::output) > 0;
  }
  // The SpeechTranscriber supports its usual locales again: the next session
  // runs a live preview sidecar beside its engine.
  void enablePreviewSidecar() { analysis->locales[TranscriberKind::speech] = sidecarLocales; }
  // The virtual wall time `seconds` ago, to the nanosecond.
  WallTime ago(double seconds) const {
    return desktop.time->now() -
           std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(std::llround(seconds * 1e9)));
  }
  double now() const { return desktop.time->seconds(); }

  std::shared_ptr<RecordingBridge> recordingBridge;
  std::shared_ptr<FakeFinalization> finalization = std::make_shared<FakeFinalization>();
  // What a Local AI warm-up finds, if the test gave one.
  std::shared_ptr<FakeParakeetEngine> localAI;
  std::shared_ptr<SpeechRecognizer> r;
  int captureActiveCount = 0;
  int internalStops = 0;
  std::optional<double> internalStopAt;
  std::vector<Locale> sidecarLocales;
};

}  // namespace vk::testsupport
