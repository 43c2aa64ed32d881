/*
 * Lets a test run an engine path against a session it controls through one shared state object.
 * The getters read that object at the time of the call, so a flag the test flips counts from the
 * path's next question. Several of the calls go back as short strings in the state's list, where
 * the test can check their order. Installing the tap and starting capture act on the engine the
 * test passed in.
 */
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/sim/SimAudioDevices.h"
#include "platform/sim/VirtualTime.h"
#include "recognition/EngineContext.h"
#include "recognition/RecognitionSession.h"

// What every fake context of an engine path shares: session 1, current and
// listening until the test says otherwise, on the test's engine and queue,
// with the calls the path makes of it recorded in order.

namespace vk::testsupport {

struct FakeSessionState {
  bool current = true, listening = true, finalized = false;
  std::string committed;
  std::vector<std::string> calls;
  void note(const std::string& call) { calls.push_back(call); }
};

struct NoTapServices : TapServices {
  CaptureLevel processCaptureLevel(const PCMBuffer&) const override { return {}; }
  void signalCaptureBecameActive(const std::string&) const override {}
  void log(const std::string&, bool) const override {}
  void feedPreviewSidecar(const PCMBuffer&, const std::string&, bool) const override {}
  void feedClassicLivePreview(const PCMBuffer&) const override {}
};

template <typename Context>
class FakeEngineContext : public Context {
 public:
  // The queue and the tap sink share one virtual clock, and the sink is built with the same 1 that
  // session() returns, so the two must change together.
  FakeEngineContext(std::shared_ptr<sim::VirtualTime> time, std::shared_ptr<AudioEngine> engine,
                    std::shared_ptr<FakeSessionState> state)
      : queue_(time), engine_(std::move(engine)), state_(std::move(state)),
        sink_(std::make_shared<SessionTapSink>(1, time, time)) {}

  uint64_t session() const override { return 1; }
  std::shared_ptr<MainQueue> mainQueue() const override { return queue_; }
  std::shared_ptr<SessionTapSink> tapSink() const override { return sink_; }
  bool isCurrent() const override { return state_->current; }
  // Clearing current alone also ends listening, whatever the second flag says.
  bool isListening() const override { return state_->current && state_->listening; }
  bool hasFinalized() const override { return state_->finalized; }
  std::string committedText() const override { return state_->committed; }
  void setCommittedText(const std::string& text) override { state_->committed = text; }
  // Sets the flag as well as noting the call, so the path sees hasFinalized() turn true straight
  // away. A repeated call is noted again.
  void finalizeNow() override {
    state_->note("finalize");
    state_->finalized = true;
  }
  void armSafetyTimer() override { state_->note("safety"); }
  void adoptHoldPreCapture() override {}
  std::shared_ptr<AudioEngine> audioEngine() override { return engine_; }
  std::shared_ptr<AudioEngine> runningAudioEngine() const override { return engine_; }
  AudioDevices& audioDevices() override { return devices_; }
  // The handle stays in tap_ because removeTap() works through it.
  void installTap(const AudioFormat& format, AudioTapBlock block) override {
    tap_ = engine_->installTap(0, 512, format, std::move(block));
  }
  void removeTap() override { tap_.remove(); }
  std::shared_ptr<const TapServices> tapServices() const override { return std::make_shared<NoTapServices>(); }
  // Ignores the flag and the error callback and reports success, so a path's failure branch needs
  // a subclass that overrides this.
  bool startCaptureEngine(AudioEngine& engine, bool, const std::function<void(const SystemError&)>&) override {
    engine.prepare();
    engine.start();
    return true;
  }
  void startPreviewSidecar() override { state_->note("sidecar"); }
  void armStartupProbe() override { state_->note("probe"); }
  void startupRecovery(const std::string& reason) override { state_->note("recovery " + reason); }

 protected:
  const std::shared_ptr<MainQueue> queue_;
  const std::shared_ptr<AudioEngine> engine_;
  const std::shared_ptr<FakeSessionState> state_;
  const std::shared_ptr<SessionTapSink> sink_;
  sim::SimAudioDevices devices_;
  AudioTap tap_;
};

}  // namespace vk::testsupport
