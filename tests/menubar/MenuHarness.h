#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "menubar/StatusBarMenuController.h"
#include "platform/sim/SimStatusItem.h"
#include "recognition/RecognizerHarness.h"

namespace vk::testsupport {

// The key monitor as the menu sees it, recording each change.
class FakeTriggerKey : public TriggerKeySelector {
 public:
  std::string currentRawValue() const override { return key; }
  void select(const std::string& rawValue) override {
    key = rawValue;
    selections.push_back(rawValue);
  }
  std::string key = "fn";
  std::vector<std::string> selections;
};

class FakeSwitch : public FeatureSwitch {
 public:
  bool isEnabled() const override { return enabled; }
  void setEnabled(bool on) override { enabled = on; }
  bool enabled = true;
};

// The menu over the real recogniser and stores on the simulated desktop, with
// a simulated status area and dialogs.
class MenuHarness : public RecognizerHarness {
 public:
  static constexpr AudioDeviceID builtInDevice = 1;
  static constexpr AudioDeviceID headsetDevice = 2;

  MenuHarness() {
    recognizer = make();
    sim::SimAudioDevice builtIn;
    devices->setDevice(builtInDevice, builtIn);
    sim::SimAudioDevice headset;
    headset.transportType = transport::bluetooth;
    devices->setDevice(headsetDevice, headset);
    devices->setDefault(AudioDirection::input, builtInDevice);
    devices->setDefault(AudioDirection::output, builtInDevice);
  }
  ~MenuHarness() {
    controller.reset();
    desktop.time->runUntilIdle();
  }

  // The controller, with what its construction posted already run.
  StatusBarMenuController& build() {
    StatusBarMenuServices services;
    services.statusItem = statusItem;
    services.alerts = alerts;
    services.workspace = desktop.workspace;
    services.quit = [this] { ++quitRequests; };
    if (localAIInstalled) services.findLocalAIBackend = [this] {
      ++localAIProbes;
      return *localAIInstalled;
    };
    services.settingsLocation = "defaults.json";
    controller = StatusBarMenuController::create({recognizer, triggerKey, sounds, ducking, parts}, services);
    desktop.time->runUntilIdle();
    return *controller;
  }

  // The menu's own icon among the resources.
  void addMenuIcon() {
    std::filesystem::create_directories(desktop.folders->resources());
    std::ofstream(desktop.folders->resources() / "MenuBarIcon.png") << "png";
  }

  // Listening without a capture behind it: the published state the menu reads.
  void setListening(bool listening) {
    SpeechRecognizerTestAccess::setListening(*recognizer, listening);
    desktop.time->runUntilIdle();
  }
  // A live text while listening, as the recogniser publishes it.
  void liveText(const std::string& text) {
    recognizer->updateMenuBarText(text);
    desktop.time->runUntilIdle();
  }
  void warmup(const std::optional<std::string>& text) {
    recognizer->publishLocalAIWarmupStatus(text);
    desktop.time->runUntilIdle();
  }
  void advance(double seconds) { desktop.time->advance(seconds); }

  const MenuRow& row(const std::string& id) const { return statusItem->row(id); }
  bool storedBool(const std::string& key) const { return desktop.defaults->boolValue(key); }
  std::optional<std::string> storedString(const std::string& key) const { return desktop.defaults->string(key); }

  // A dictation stored that long ago.
  void addSession(const std::string& text, double secondsAgo) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", ++sessionCounter);
    SessionRecord record;
    record.id = id;
    record.timestamp = desktop.time->now() - std::chrono::seconds(static_cast<long long>(secondsAgo));
    record.pastedText = text;
    record.engine = "dual";
    recognizer->sessionStore().add(record);
  }

  std::shared_ptr<SpeechRecognizer> recognizer;
  std::shared_ptr<sim::SimStatusItem> statusItem = std::make_shared<sim::SimStatusItem>();
  std::shared_ptr<sim::SimAlerts> alerts = std::make_shared<sim::SimAlerts>();
  std::shared_ptr<FakeTriggerKey> triggerKey = std::make_shared<FakeTriggerKey>();
  std::shared_ptr<FakeSwitch> sounds = std::make_shared<FakeSwitch>();
  std::shared_ptr<FakeSwitch> ducking = std::make_shared<FakeSwitch>();
  // None: the program has no way to look for a Local AI backend.
  std::optional<bool> localAIInstalled;
  int localAIProbes = 0;
  int quitRequests = 0;
  std::shared_ptr<StatusBarMenuController> controller;

 private:
  int sessionCounter = 0;
};

}  // namespace vk::testsupport
