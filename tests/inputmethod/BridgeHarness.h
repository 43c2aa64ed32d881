#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/InputMethodProtocol.h"
#include "insertion/IBusTextInsertionBridgeSystem.h"
#include "insertion/SystemInputMethodInstaller.h"
#include "insertion/SystemTextInserterBackend.h"
#include "insertion/TextInserter.h"
#include "platform/sim/SimDesktop.h"
#include "platform/sim/SimInputSources.h"
#include "platform/sim/SimNotificationBus.h"
#include "support/LogCapture.h"

namespace vk::testsupport {

namespace im = im_protocol;

// The input method as the bridge meets it on the bus: a program owning the
// input method's name that answers the way the test tells it to, and records
// what reached it.
class FakeInputMethod {
 public:
  FakeInputMethod(const std::shared_ptr<sim::SimNotificationBus>& bus, std::shared_ptr<MainQueue> queue)
      : center(bus->connect(queue)), queue_(std::move(queue)) {
    center->requestName(im::inputMethodBusName);
    for (const char* name : {im::startSession, im::updateMarkedText, im::sealSession, im::commitText,
                             im::cancelSession, im::audioLevelUpdate}) {
      observations.push_back(center->observe(name, im::applicationBusName, [this](const Notification& n) { heard(n); }));
    }
  }

  void post(const std::string& name, const std::optional<std::string>& session, NotificationPayload payload = {}) {
    if (session) payload[im::sessionIDKey] = *session;
    center->post(name, payload);
  }

  // Answers a start with "activated" and each draft with "markedTextApplied".
  bool attaches = true;
  bool acknowledgesCancel = true;
  // IBus has the focus in a text field; without one, a start is answered
  // with "deactivated" saying there is no input context.
  bool fieldHasFocus = true;
  // How a commit is answered: taken or not; none for an input method that
  // never answers one.
  std::optional<bool> takesCommit = true;
  double commitAnswerDelay = 0;
  std::vector<Notification> received;
  std::shared_ptr<sim::SimNotificationCenter> center;

  std::vector<std::string> names() const {
    std::vector<std::string> all;
    for (const auto& n : received) all.push_back(n.name);
    return all;
  }
  size_t count(const std::string& name) const {
    size_t n = 0;
    for (const auto& r : received) n += r.name == name;
    return n;
  }
  const Notification* last(const std::string& name) const {
    for (auto it = received.rbegin(); it != received.rend(); ++it) {
      if (it->name == name) return &*it;
    }
    return nullptr;
  }

 private:
  void heard(const Notification& n) {
    received.push_back(n);
    const auto session = payloadString(n.payload, im::sessionIDKey);
    if (n.name == im::startSession && !fieldHasFocus) post(im::deactivated, session, {{im::inputContextKey, false}});
    if (n.name == im::startSession && attaches && fieldHasFocus) post(im::activated, session);
    if (n.name == im::commitText && takesCommit) {
      queue_->postAfter(commitAnswerDelay, [this, alive = std::weak_ptr<bool>(alive_), session, taken = *takesCommit] {
        if (alive.lock()) post(im::deactivated, session, {{im::committedKey, taken}});
      });
    }
    if (n.name == im::updateMarkedText && attaches) post(im::markedTextApplied, session);
    if (n.name == im::cancelSession && acknowledgesCancel) post(im::cancelSessionAcknowledged, session);
  }
  std::vector<NotificationObservation> observations;
  std::shared_ptr<MainQueue> queue_;
  // A program that ended answers nothing more.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The bridge on the simulated desktop with the in-process bus: the
// application's connection, the input method's, the desktop's input sources
// and an editor in front.
struct BridgeHarness {
  static constexpr int32_t editorPID = 10;
  static constexpr const char* userLayout = "xkb:de::ger";
  static constexpr const char* ours = SystemInputMethodInstaller::inputSourceID;

  sim::SimDesktop desktop;
  testing::LogCapture logs{desktop};
  std::shared_ptr<sim::SimNotificationBus> bus = sim::SimNotificationBus::create();
  std::shared_ptr<sim::SimNotificationCenter> app = bus->connect(desktop.time);
  std::shared_ptr<sim::SimInputSources> sources = makeSources();
  std::shared_ptr<SystemInputMethodInstaller> installer =
      std::make_shared<SystemInputMethodInstaller>(sources, desktop.time, desktop.time);
  std::shared_ptr<TextInserter> inserter =
      TextInserter::create(std::make_shared<SystemTextInserterBackend>(SystemTextInserterServices{
                               desktop.workspace, desktop.keyboard, desktop.pasteboard, desktop.accessibility,
                               desktop.defaults, desktop.time, desktop.time, desktop.keyEvents}),
                           desktop.time, desktop.time);
  // What the bus's watch of the input method's name reports to the bridge
  // (it outlives the bridge, whose watch it is).
  std::function<void(const std::string& owner)> ownerChanged;
  std::shared_ptr<SystemIBusTextInsertionBridge> bridge;
  std::unique_ptr<FakeInputMethod> inputMethod = std::make_unique<FakeInputMethod>(bus, desktop.time);
  std::shared_ptr<sim::SimApplication> editor;
  std::vector<std::optional<std::string>> statuses;

  BridgeHarness() {
    app->requestName(im::applicationBusName);
    bridge = SystemIBusTextInsertionBridge::create(
        {app, installer, desktop.time, desktop.time,
         [this](int32_t pid) -> std::optional<std::string> {
           auto running = desktop.workspace->runningApplication(pid);
           return running ? running->bundleIdentifier : std::nullopt;
         },
         [this](std::function<void(const std::string&)> changed) {
           ownerChanged = std::move(changed);
           return Subscription([this] { ownerChanged = nullptr; });
         },
         desktop.accessibility});
    bridge->setOnStatusTextChange([this](const std::optional<std::string>& s) { statuses.push_back(s); });
    editor = desktop.workspace->launch(editorPID, "com.example.editor", "Editor");
    desktop.workspace->bringToFront(editorPID);
  }
  ~BridgeHarness() { desktop.time->runUntilIdle(); }

  static std::shared_ptr<sim::SimInputSources> makeSources() {
    auto s = std::make_shared<sim::SimInputSources>();
    s->sources = {{"xkb:us::eng", false, true, "English (US)"},
                  {userLayout, true, true, "German"},
                  {ours, true, true, "Vantrel Kesto"}};
    s->currentID = userLayout;
    return s;
  }

  // Captures the editor and starts the session; the bus's deliveries run.
  DraftDeliveryMode begin(uint64_t session) {
    inserter->captureTarget();
    auto mode = bridge->beginSession(session, inserter);
    settle();
    return mode;
  }
  // Runs what is due now (deliveries, not the timers ahead).
  void settle() { desktop.time->advance(0); }
  // The input method's program ends, as it does when IBus goes; the bus
  // reports its name free on the next turn of the main queue.
  void inputMethodEnds() {
    inputMethod.reset();
    reportOwner();
  }
  // A new input method program takes the name.
  void inputMethodStarts() {
    inputMethod = std::make_unique<FakeInputMethod>(bus, desktop.time);
    reportOwner();
  }
  void reportOwner() {
    desktop.time->async([this, owner = bus->owner(im::inputMethodBusName).value_or("")] {
      if (ownerChanged) ownerChanged(owner);
    });
  }
  bool logged(const std::string& line) const { return logs.contains(line); }
  size_t countLogged(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& l : logs.lines()) n += l.rfind(prefix, 0) == 0;
    return n;
  }
};

}  // namespace vk::testsupport
