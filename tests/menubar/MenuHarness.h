#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "menubar/StatusBarMenuController.h"
#include "platform/sim/SimForms.h"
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

// The maker's feed as the test plays it: each read waits for the test's answer.
class ScriptedFeed : public UpdateFeed {
 public:
  std::string address() const override { return "https://updates.test/appcast.xml"; }
  void read(std::function<void(FeedResult)> done) override {
    ++reads;
    pending.push_back(std::move(done));
  }
  // Answers the oldest read; false when none waits.
  bool answer(FeedResult result) {
    if (pending.empty()) return false;
    auto done = std::move(pending.front());
    pending.erase(pending.begin());
    done(std::move(result));
    return true;
  }
  bool release(const std::string& version, const std::string& page = "https://updates.test/release") {
    return answer({{FeedRelease{version, page}}, ""});
  }
  bool fail(const std::string& error = "could not connect") { return answer({{}, error}); }

  int reads = 0;
  std::vector<std::function<void(FeedResult)>> pending;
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
    auto s = services();
    parts = makeSpeechRecognizerParts(s);
    recognizer = SpeechRecognizer::create(s, parts.neighbours());
    desktop.time->runUntilIdle();
    sim::SimAudioDevice builtIn;
    devices->setDevice(builtInDevice, builtIn);
    sim::SimAudioDevice headset;
    headset.transportType = transport::bluetooth;
    devices->setDevice(headsetDevice, headset);
    devices->setDefault(AudioDirection::input, builtInDevice);
    devices->setDefault(AudioDirection::output, builtInDevice);
  }
  ~MenuHarness() {
    // The tap thread must be gone before the recogniser is.
    if (auto engine = engines->lastEngine()) engine->stop();
    controller.reset();
    desktop.time->runUntilIdle();
  }

  // The controller, with what its construction posted already run (unless
  // `settle` is false: then the Local AI probe has not answered yet).
  StatusBarMenuController& build(bool settle = true) {
    StatusBarMenuServices services;
    services.statusItem = statusItem;
    services.alerts = alerts;
    services.forms = forms;
    services.uuids = desktop.uuids;
    services.updateFeed = feed;
    services.runningVersion = runningVersion;
    services.workspace = desktop.workspace;
    services.quit = [this] { ++quitRequests; };
    if (localAIInstalled || probe) services.localAIJobs = [this] { return localAIJobs(); };
    services.legacyLocalAIModelFolders = [this] { return legacyFolders; };
    services.settingsLocation = "defaults.json";
    services.modelDownloads = modelDownloads;
    services.unreadableSettings = unreadableSettings;
    controller = StatusBarMenuController::create({recognizer, triggerKey, sounds, ducking, parts}, services);
    if (settle) desktop.time->runUntilIdle();
    return *controller;
  }

  // Local AI's jobs as the test scripts them; on the virtual clock they run
  // on the test's thread as detached tasks.
  LocalAIJobs localAIJobs() {
    LocalAIJobs jobs;
    jobs.findBackend = [this] {
      ++localAIProbes;
      return probe ? probe() : localAIInstalled.value_or(false);
    };
    jobs.install = [this](const LocalAIJobs::Progress& progress) {
      ++installRuns;
      return installRecipe ? installRecipe(progress) : LocalAIRecipeResult{0, ""};
    };
    jobs.remove = [this] {
      ++removalRuns;
      return removalRecipe ? removalRecipe() : LocalAIRecipeResult{0, ""};
    };
    jobs.removeLegacyModelFolders = [this] {
      ++legacyRemovals;
      return legacyRemoval ? legacyRemoval() : LegacyModelRemoval{legacyFolders, {}};
    };
    return jobs;
  }

  // The menu's own icons among the resources.
  void addMenuIcon() {
    std::filesystem::create_directories(desktop.folders->resources());
    for (const char* file : {"MenuBarIcon.png", "MenuBarIconListening.png", "MenuBarIconUnavailable.png"})
      std::ofstream(desktop.folders->resources() / file) << "png";
  }

  // A session starts (its microphone hears a first buffer, so its startup
  // probe finds a live capture) or stops: the published state the menu reads.
  // The start publishes an empty live text, which the menu's throttle holds
  // back one window behind the menu's own first value; both windows pass.
  void setListening(bool listening) {
    if (listening) {
      recognizer->startListening();
      desktop.time->runUntilIdle();
      if (auto engine = engines->lastEngine()) engine->deliver(1);
      desktop.time->advance(2 * StatusBarMenuController::listeningTextThrottleSeconds);
    } else {
      recognizer->stopListening();
    }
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
    parts.sessionStore->add(record);
  }

  std::shared_ptr<SpeechRecognizer> recognizer;
  // What the recogniser was given: the stores, the proofreader.
  SpeechRecognizerParts parts;
  std::shared_ptr<sim::SimStatusItem> statusItem = std::make_shared<sim::SimStatusItem>();
  std::shared_ptr<sim::SimAlerts> alerts = std::make_shared<sim::SimAlerts>();
  std::shared_ptr<sim::SimForms> forms = std::make_shared<sim::SimForms>();
  // None: the menu has no update row.
  std::shared_ptr<ScriptedFeed> feed;
  std::shared_ptr<ModelDownloadManager> modelDownloads;
  std::optional<UnreadableSettingsFile> unreadableSettings;
  std::string runningVersion = "1.2";
  std::shared_ptr<FakeTriggerKey> triggerKey = std::make_shared<FakeTriggerKey>();
  std::shared_ptr<FakeSwitch> sounds = std::make_shared<FakeSwitch>();
  std::shared_ptr<FakeSwitch> ducking = std::make_shared<FakeSwitch>();
  // None (and no `probe`): the program has no way to look for a Local AI backend.
  std::optional<bool> localAIInstalled;
  // Answers the probe instead of `localAIInstalled`.
  std::function<bool()> probe;
  int localAIProbes = 0;
  // The recipes; none: they succeed without output. The legacy removal
  // removes `legacyFolders` unless scripted otherwise.
  std::function<LocalAIRecipeResult(const LocalAIJobs::Progress&)> installRecipe;
  std::function<LocalAIRecipeResult()> removalRecipe;
  std::function<LegacyModelRemoval()> legacyRemoval;
  std::vector<std::filesystem::path> legacyFolders;
  int installRuns = 0, removalRuns = 0, legacyRemovals = 0;
  int quitRequests = 0;
  std::shared_ptr<StatusBarMenuController> controller;

 private:
  int sessionCounter = 0;
};

}  // namespace vk::testsupport
