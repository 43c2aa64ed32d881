#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/AppDelegate.h"
#include "app/DictationCoordinator.h"
#include "platform/sim/SimAccessibilityTrust.h"
#include "platform/sim/SimKeyEvents.h"
#include "platform/sim/SimOutputVolume.h"
#include "platform/sim/SimShortcuts.h"
#include "platform/sim/SimSoundOutput.h"
#include "platform/sim/SimWorkspace.h"
#include "recognition/SessionHarness.h"
#include "recognition/dual/DualPath.h"

namespace vk::testsupport {

// How long the ducker's ramp of eleven steps takes to land.
inline constexpr double duckRampSeconds = 11.0 / 60.0;

// The menu as the coordinator sees it, recording what it is asked to show.
class FakeStatusBar : public StatusBarController {
 public:
  class Header : public StatusHeaderMenuItemView {
   public:
    void update(int state, const std::string& text) override { updates.push_back({state, text}); }
    std::vector<std::pair<int, std::string>> updates;
  };

  void setListening(bool listening) override { listeningCalls.push_back(listening); }
  void updateStatusItemIcon(bool listening) override { iconCalls.push_back(listening); }
  void refreshIdleStatusTitle() override { ++idleTitleRefreshes; }
  int headerIndicatorState() const override { return 0; }
  std::string headerStatusText() const override { return "Ready — Press Fn to dictate"; }
  bool menuIsOpen() const override { return menuOpen; }
  void showTransientStatus(const std::string& text, double duration) override { notices.push_back({text, duration}); }
  StatusHeaderMenuItemView* statusHeaderView() override { return &header; }
  void checkLegacyParakeetModelMigration() override { ++legacyChecks; }

  StatusBarControllerParts parts;
  std::vector<bool> listeningCalls;
  std::vector<bool> iconCalls;
  int idleTitleRefreshes = 0;
  int legacyChecks = 0;
  std::vector<std::pair<std::string, double>> notices;
  bool menuOpen = false;
  Header header;
};

// The bridge, also recording the cancels and restores the coordinator's shutdown asks for.
class CancelRecordingBridge : public FakeBridge {
 public:
  void cancel(uint64_t session) override { cancels.push_back(session); }
  void restorePendingInputSource() override { ++pendingRestores; }
  std::vector<uint64_t> cancels;
  int pendingRestores = 0;
};

// The coordinator's whole tree on the simulated desktop: the real recogniser
// with a scripted classic recogniser, the real cue player, ducker and key
// monitor over simulated devices, and a fake menu and finalisation.
class CoordinatorHarness : public RecognizerHarness {
 public:
  static constexpr AudioDeviceID speakers = 7;
  static constexpr AudioDeviceID headset = 9;
  static constexpr uint16_t fnKeyCode = 63;

  CoordinatorHarness() {
    bridge = cancelBridge;
    trust->trusted = true;
    sim::SimOutputVolume::Device speakerDevice;
    speakerDevice.volume = 0.5f;
    volume->setDevice(speakers, speakerDevice);
    volume->setDefault(speakers);
    const std::filesystem::path sounds =
        std::filesystem::path(VK_SOURCE_DIR) / "resources" / "Sounds";
    std::filesystem::create_directories(desktop.folders->resources());
    std::filesystem::copy(sounds, desktop.folders->resources() / "Sounds");
  }
  ~CoordinatorHarness() {
    // The tap thread must be gone before the recogniser is.
    if (auto engine = audioEngine()) engine->stop();
    // Jobs still queued hold parts of the tree that hold the clock.
    desktop.time->runUntilIdle();
  }

  DictationCoordinatorServices coordinatorServices() {
    DictationCoordinatorServices s;
    s.recognizer = services();
    s.keyEvents = keys;
    s.keyboard = desktop.keyboard;
    s.soundOutput = sound;
    s.outputVolume = volume;
    s.accessibility = trust;
    s.workspace = workspace;
    s.shortcuts = shortcuts;
    s.makeStatusBarController = [bar = statusBar](const StatusBarControllerParts& parts) {
      bar->parts = parts;
      return bar;
    };
    s.makeFinalization = [finalization = finalization](const std::shared_ptr<SpeechRecognizer>& recognizer) {
      finalization->recognizer = recognizer;
      return finalization;
    };
    return s;
  }

  // The coordinator, built and started, with what that scheduled already run.
  std::shared_ptr<DictationCoordinator> makeCoordinator() {
    coordinator = DictationCoordinator::create(coordinatorServices());
    coordinator->start();
    desktop.time->runUntilIdle();
    return coordinator;
  }
  SpeechRecognizer& recognizer() const { return *coordinator->speechRecognizer(); }
  const SpeechRecognizerParts& parts() const { return coordinator->parts(); }

  // The trigger key (fn) as the user works it.
  void press() { keys->flagsChanged(fnKeyCode, modifierFlag::function); }
  void release() { keys->flagsChanged(fnKeyCode, 0); }
  // Press, hold past the threshold (a session starts), and run what it posted.
  void holdToTalk() {
    press();
    advance(KeyMonitor::holdThresholdSeconds);
  }
  void doubleTap() {
    press();
    advance(0.05);
    release();
    advance(0.1);
    press();
    advance(0.05);
    release();
  }

  std::shared_ptr<sim::SimAudioEngine> audioEngine() const {
    return coordinator ? engines->lastEngine() : nullptr;
  }
  // One tap buffer of speech (or silence), then the main queue runs.
  void hear(bool speech = true) {
    if (speech) microphone->queue(sim::sineWave(300, 0.3f, 512.0 / 48000.0, 48000));
    if (auto engine = audioEngine()) engine->deliver(1);
    desktop.time->runUntilIdle();
  }
  // A buffer every 0.1 s for `seconds`.
  void hearFor(double seconds, bool speech) {
    for (double t = 0; t + 1e-9 < seconds; t += 0.1) {
      hear(speech);
      advance(0.1);
    }
  }
  // The recogniser hears `text`; in a Dual session both of its recognisers do.
  void say(const std::string& text, bool isFinal = false) {
    classic->lastTask()->deliverText(text, isFinal);
    const RecognitionSession* session = recognizer().session();
    const bool dual = recognizer().engine() == SpeechEngine::dual && session && session->dual() && !session->dual()->isClassicOnly();
    if (auto analyzer = analysis->lastAnalyzer(); dual && analyzer) analyzer->deliverText(text, isFinal);
    desktop.time->runUntilIdle();
  }
  void advance(double seconds) { desktop.time->advance(seconds); }

  bool listening() const { return recognizer().isListening().value(); }
  size_t startCues() const { return cuesAt(SoundPlayer::startCueVolume); }
  size_t stopCues() const { return cuesAt(SoundPlayer::stopCueVolume); }
  float speakerVolume() const { return volume->volume(speakers).value_or(-1); }
  // The ducker's request lines with that reason.
  size_t duckerRequests(const std::string& kind, const std::string& reason) const {
    size_t n = 0;
    for (const auto& line : linesStartingWith("AudioDucker: " + kind + " "))
      if (line.find(" reason=" + reason + " ") != std::string::npos) ++n;
    return n;
  }
  size_t count(const std::string& line) const {
    size_t n = 0;
    for (const auto& l : lines()) n += l == line;
    return n;
  }

  std::shared_ptr<sim::SimKeyEvents> keys = std::make_shared<sim::SimKeyEvents>();
  std::shared_ptr<sim::SimSoundOutput> sound = std::make_shared<sim::SimSoundOutput>(*desktop.time);
  std::shared_ptr<sim::SimOutputVolume> volume = std::make_shared<sim::SimOutputVolume>();
  std::shared_ptr<sim::SimAccessibilityTrust> trust = std::make_shared<sim::SimAccessibilityTrust>();
  std::shared_ptr<sim::SimWorkspace> workspace = desktop.workspace;
  std::shared_ptr<sim::SimShortcuts> shortcuts = std::make_shared<sim::SimShortcuts>();
  std::shared_ptr<FakeStatusBar> statusBar = std::make_shared<FakeStatusBar>();
  std::shared_ptr<FakeFinalization> finalization = std::make_shared<FakeFinalization>();
  std::shared_ptr<CancelRecordingBridge> cancelBridge = std::make_shared<CancelRecordingBridge>();
  std::shared_ptr<DictationCoordinator> coordinator;

 private:
  size_t cuesAt(float volume) const {
    size_t n = 0;
    for (const auto& played : sound->played()) n += played.volume == volume;
    return n;
  }
};

}  // namespace vk::testsupport
