/*
 * Runs the real notification centres and the insertion bridge over a private D-Bus daemon, with
 * the desktop around them simulated. A message posted by one centre crosses the daemon, is checked
 * against the owner of the expected name, and ends at an observer or as a refusal line at the
 * reporter. The tests wait by running the main queue, through which the observers are called.
 * Several tests that expect nothing to arrive first send a later message or marker down the same
 * path, so that a slow delivery is not taken for silence.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <sdbus-c++/sdbus-c++.h>
#include <string>
#include <vector>

#include "core/InputMethodProtocol.h"
#include "core/Log.h"
#include "core/LogRateLimit.h"
#include "insertion/IBusTextInsertionBridgeSystem.h"
#include "insertion/SystemInputMethodInstaller.h"
#include "insertion/SystemTextInserterBackend.h"
#include "insertion/TextInserter.h"
#include "platform/DesktopTestSupport.h"
#include "platform/Environment.h"
#include "platform/FileIO.h"
#include "platform/linux/BusNameWatch.h"
#include "platform/linux/DBusNotificationCenter.h"
#include "platform/linux/EventLoop.h"
#include "platform/linux/IBusInputSources.h"
#include "platform/linux/LinuxDesktop.h"
#include "platform/linux/QtMainQueue.h"
#include "platform/linux/SessionBus.h"
#include "platform/sim/SimDesktop.h"
#include "platform/sim/SimInputSources.h"

// The bridge on a session bus of the test's own, against a stand-in input
// method that speaks the protocol from its own connection under the input
// method's name, and a third program that tries to speak for it.

namespace vk {
namespace {

namespace im = im_protocol;
using linux_backend::DBusNotificationCenter;
using linux_backend::SessionBus;

// Owns both ends of the conversation: the application's connection with the bridge, and an input
// method on a second connection that answers according to attachingSession and answersCommits. Set
// those two before the session begins, as the answers are made while the queue runs.
class RealBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp with the members below still null, and gtest runs TearDown all
    // the same, so TearDown has to cope with that.
    if (daemon.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started here";
    testsupport::guiApplication();
    main = std::make_shared<linux_backend::QtMainQueue>();
    appBus = SessionBus::connect(daemon.address(), std::string(im::applicationBusName));
    ASSERT_TRUE(appBus);
    appCenter = DBusNotificationCenter::create(main, appBus);
    ASSERT_TRUE(appCenter);
    appCenter->setReporter([this](const std::string& line) {
      // The lock lets the reporter run on a thread other than the test's while a test reads the
      // list.
      std::lock_guard lock(reportsMutex);
      reports.push_back(line);
    });
    sources->sources = {{"xkb:us::eng", true, true, "English (US)"},
                        {SystemInputMethodInstaller::inputSourceID, true, true, "Vantrel Kesto"}};
    sources->currentID = "xkb:us::eng";
    auto clock = std::make_shared<linux_backend::SystemClock>();
    bridge = SystemIBusTextInsertionBridge::create(
        {appCenter, std::make_shared<SystemInputMethodInstaller>(sources, main, clock), main, clock,
         [](int32_t) -> std::optional<std::string> { return std::nullopt; },
         [this](std::function<void(const std::string&)> changed) {
           // The watch sits on the application's connection and reports through main, so the
           // bridge hears of owner changes on the same queue as its notifications.
           return linux_backend::watchNameOwner(appBus, main, im::inputMethodBusName, std::move(changed));
         },
         desktop.accessibility});
    inserter = TextInserter::create(std::make_shared<SystemTextInserterBackend>(SystemTextInserterServices{
                                        desktop.workspace, desktop.keyboard, desktop.pasteboard,
                                        desktop.accessibility, desktop.defaults, desktop.time, main, desktop.keyEvents}),
                                    main, clock);
    // The input method takes its name after the bridge has been created, so the application's side
    // has to learn the owner while it is already running.
    inputMethodBus = SessionBus::connect(daemon.address(), std::string(im::inputMethodBusName));
    ASSERT_TRUE(inputMethodBus);
    inputMethod = DBusNotificationCenter::create(main, inputMethodBus);
    ASSERT_TRUE(inputMethod);
    for (const char* name : {im::startSession, im::updateMarkedText, im::sealSession, im::commitText, im::cancelSession}) {
      observations.push_back(inputMethod->observe(name, im::applicationBusName, [this](const Notification& n) {
        // Recorded before the session is looked at, so count() also sees the messages that are
        // left unanswered.
        heard.push_back(n);
        auto session = payloadString(n.payload, im::sessionIDKey).value_or("");
        // One session is answered. Setting attachingSession to a value no session has makes the
        // input method hear everything and say nothing.
        if (session != attachingSession) return;
        if (n.name == im::startSession) inputMethod->post(im::activated, {{im::sessionIDKey, session}});
        if (n.name == im::updateMarkedText) inputMethod->post(im::markedTextApplied, {{im::sessionIDKey, session}});
        // The answer carries committed as true, which lets commit() return true; with
        // answersCommits off the commit stays open.
        if (n.name == im::commitText && answersCommits)
          inputMethod->post(im::deactivated, {{im::sessionIDKey, session}, {im::committedKey, true}});
      }));
    }
  }
  // The observations go first, since their callbacks use this fixture and its inputMethod centre.
  // After a skipped SetUp the bridge is null and reset() does nothing.
  void TearDown() override {
    observations.clear();
    bridge.reset();
  }

  // Runs the main queue until the predicate holds or ten seconds have passed; false means that
  // time ran out. Merely sleeping would not do, because the handlers that change what the
  // predicate reads are called from this queue.
  bool waitFor(const std::function<bool()>& predicate) { return main->runUntil(10.0, predicate); }
  size_t count(const std::string& name) const {
    size_t n = 0;
    for (const auto& h : heard) n += h.name == name;
    return n;
  }

  // Declared first so that it is destroyed last: members go in reverse order, and the connections
  // below need the daemon until they are closed.
  testsupport::SessionBus daemon;
  sim::SimDesktop desktop;
  std::shared_ptr<linux_backend::QtMainQueue> main;
  std::shared_ptr<SessionBus> appBus, inputMethodBus;
  std::shared_ptr<DBusNotificationCenter> appCenter, inputMethod;
  std::shared_ptr<sim::SimInputSources> sources = std::make_shared<sim::SimInputSources>();
  std::shared_ptr<SystemIBusTextInsertionBridge> bridge;
  std::shared_ptr<TextInserter> inserter;
  std::vector<NotificationObservation> observations;
  std::vector<Notification> heard;
  std::string attachingSession = "1";
  bool answersCommits = true;
  std::mutex reportsMutex;
  std::vector<std::string> reports;
};

TEST_F(RealBusTest, ASessionAttachesShowsItsDraftAndCommits) {
  ASSERT_EQ(bridge->beginSession(1, inserter), DraftDeliveryMode::nativeMarkedText);
  bridge->updateMarkedText("hello wor", 1, false);
  // The draft counts as applied after the input method has sent activated and markedTextApplied
  // back over the bus, so the test must let both arrive before it commits.
  ASSERT_TRUE(waitFor([&] { return bridge->isActiveDraftApplied(); }));
  ASSERT_TRUE(bridge->commit("Hello world.", 1));
  ASSERT_TRUE(waitFor([&] { return count(im::commitText) == 1; }));
  EXPECT_EQ(count(im::sealSession), 1u);
  EXPECT_EQ(payloadString(heard.back().payload, im::textKey), "Hello world.");
  // The sender is the connection's unique name, not the well-known name it also owns, which ties
  // the message to one connection.
  EXPECT_EQ(heard.back().sender, appBus->uniqueName());
}

TEST_F(RealBusTest, AnotherProgramCannotForgeTheAttachThatLeadsToACommit) {
  // Session 2 does not equal "none", so the real input method stays silent and the forged answers
  // are the only ones to this session.
  attachingSession = "none";
  auto forgerBus = SessionBus::connect(daemon.address(), std::nullopt);
  ASSERT_TRUE(forgerBus);
  auto forger = DBusNotificationCenter::create(main, forgerBus);
  ASSERT_TRUE(forger);
  ASSERT_EQ(bridge->beginSession(2, inserter), DraftDeliveryMode::nativeMarkedText);
  bridge->updateMarkedText("secret", 2, false);
  // These are the two answers that make a draft count as applied, with the right session number,
  // so the sender alone tells them from real ones.
  for (const char* name : {im::activated, im::markedTextApplied}) forger->post(name, {{im::sessionIDKey, std::string("2")}});
  // The real input method speaks after the forger: once its word is in, the
  // forger's has had every chance to arrive too.
  bool sawDebug = false;
  auto debugObservation = appCenter->observe(im::debugEvent, im::inputMethodBusName, [&](const Notification&) { sawDebug = true; });
  inputMethod->post(im::debugEvent, {{im::messageKey, std::string("after")}});
  ASSERT_TRUE(waitFor([&] { return sawDebug; }));
  EXPECT_FALSE(bridge->isActiveDraftApplied());
  // With no accepted answer the draft is still unapplied, so the commit has to fail without a
  // commitText being posted.
  EXPECT_FALSE(bridge->commit("secret", 2));
  EXPECT_EQ(count(im::commitText), 0u);
  ASSERT_TRUE(waitFor([&] { return count(im::cancelSession) == 1; })) << "the draft is taken down instead";
  std::lock_guard lock(reportsMutex);
  ASSERT_FALSE(reports.empty());
  // activated was posted first, so its refusal is the first line. It gives the sender's unique
  // name and the name that the sender does not own.
  EXPECT_EQ(reports[0], "NotificationCenter: refused com.vantrelkesto.im.activated from " + forgerBus->uniqueName() +
                            ": not the owner of " + im::inputMethodBusName);
}

// The input method's connection closes (its program ended) before it
// answered the commit: the bus says its name is free, and the text is the
// caller's to insert.
TEST_F(RealBusTest, AnInputMethodWhoseConnectionClosedLeavesTheCommitToTheCaller) {
  answersCommits = false;
  ASSERT_EQ(bridge->beginSession(1, inserter), DraftDeliveryMode::nativeMarkedText);
  bridge->updateMarkedText("hello wor", 1, false);
  ASSERT_TRUE(waitFor([&] { return bridge->isActiveDraftApplied(); }));
  // Queued and not done here, so that the connection closes once commit() is under way. The
  // observations and the centre go before the connection they use.
  main->postAfter(0.1, [this] {
    observations.clear();
    inputMethod.reset();
    inputMethodBus.reset();
  });
  EXPECT_FALSE(bridge->commit("Hello world.", 1));
}

// A program that takes the name only after the other side began to listen
// is heard: the bus itself tells of the new owner.
TEST_F(RealBusTest, AProgramThatTakesTheNameLaterIsHeard) {
  const std::string lateName = "com.vantrelkesto.test.Late";
  std::vector<std::string> messages;
  // Nobody owns lateName yet: the observation is made by name, and the centre has to match it to a
  // connection that comes later.
  auto observation = appCenter->observe(im::debugEvent, lateName, [&](const Notification& n) {
    messages.push_back(payloadString(n.payload, im::messageKey).value_or(""));
  });
  auto lateBus = SessionBus::connect(daemon.address(), lateName);
  ASSERT_TRUE(lateBus);
  auto late = DBusNotificationCenter::create(main, lateBus);
  ASSERT_TRUE(late);
  late->post(im::debugEvent, {{im::messageKey, std::string("here")}});
  ASSERT_TRUE(waitFor([&] { return !messages.empty(); }));
  EXPECT_EQ(messages, std::vector<std::string>{"here"});
}

// Another program tells one side, in a message of its own, that it now owns
// the other side's name, then speaks in that name: neither side believes it.
TEST_F(RealBusTest, AForgedOwnerChangeMakesNoOtherProgramTheOwner) {
  // One row for each direction: the application is lied to about the input method, then the input
  // method about the application. The count and the lines are functions so that they are read
  // after the forgery.
  struct Case {
    const char* impersonated;
    const char* notification;
    std::function<std::shared_ptr<SessionBus>()> victim;
    std::function<size_t()> heardCount;
    std::function<std::vector<std::string>()> lines;
  };
  size_t appHeard = 0;
  auto appObservation = appCenter->observe(im::debugEvent, im::inputMethodBusName, [&](const Notification&) { ++appHeard; });
  std::vector<std::string> inputMethodLines;
  std::mutex inputMethodLinesMutex;
  // The fixture sets a reporter on the application's side alone, so the input method's refusals
  // are collected here.
  inputMethod->setReporter([&](const std::string& line) {
    std::lock_guard lock(inputMethodLinesMutex);
    inputMethodLines.push_back(line);
  });
  const std::vector<Case> cases = {
      {im::inputMethodBusName, im::debugEvent, [&] { return appBus; }, [&] { return appHeard; },
       [&] {
         std::lock_guard lock(reportsMutex);
         return reports;
       }},
      {im::applicationBusName, im::commitText, [&] { return inputMethodBus; }, [&] { return count(im::commitText); },
       [&] {
         std::lock_guard lock(inputMethodLinesMutex);
         return inputMethodLines;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notification);
    auto forgerBus = SessionBus::connect(daemon.address(), std::nullopt);
    ASSERT_TRUE(forgerBus);
    auto forger = DBusNotificationCenter::create(main, forgerBus);
    ASSERT_TRUE(forger);
    const std::string victim = c.victim()->uniqueName();
    forgerBus->sync([&](sdbus::IConnection& connection) {
      auto object = sdbus::createObject(connection, "/org/freedesktop/DBus");
      auto change = object->createSignal("org.freedesktop.DBus", "NameOwnerChanged");
      // The arguments are the name, its old owner and its new one. An empty old owner claims that
      // the name was free and the forger has just taken it.
      change << std::string(c.impersonated) << std::string() << forgerBus->uniqueName();
      // A signal with a destination goes to that connection without a match rule, so the victim
      // need not have subscribed for it to get there.
      change.setDestination(victim);
      object->emitSignal(change);
    });
    // The payload holds the keys of both rows, so the same call serves either notification.
    forger->post(c.notification, {{im::sessionIDKey, std::string("7")}, {im::textKey, std::string("forged")},
                                  {im::messageKey, std::string("forged")}});
    // A round trip to the victim from the same sender: when it is back, the
    // victim's connection has handled both messages before it.
    forgerBus->sync([&](sdbus::IConnection& connection) {
      sdbus::createProxy(connection, victim, "/")
          ->callMethod("Ping")
          .onInterface("org.freedesktop.DBus.Peer")
          .withTimeout(std::chrono::seconds(5));
    });
    // The connection may have left work on the main queue. This task is queued behind it, so once
    // it has run, a message accepted by mistake would already have been counted.
    bool drained = false;
    main->async([&] { drained = true; });
    ASSERT_TRUE(waitFor([&] { return drained; }));
    EXPECT_EQ(c.heardCount(), 0u);
    auto lines = c.lines();
    // The refusal line shows that the message did arrive and was turned down, which a count of
    // zero alone could not tell.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "NotificationCenter: refused " + std::string(c.notification) + " from " +
                            forgerBus->uniqueName() + ": not the owner of " + c.impersonated),
              lines.end());
  }
}

TEST_F(RealBusTest, AMalformedPayloadIsRefusedWithALine) {
  // Sent from the input method's own connection, so the sender is the right one and the payload is
  // what gets refused: its JSON stops after the colon.
  inputMethodBus->post([](sdbus::IConnection& connection) {
    auto object = sdbus::createObject(connection, "/forged");
    object->emitSignal(DBusNotificationCenter::signalName)
        .onInterface(DBusNotificationCenter::interfaceName)
        .withArguments(std::string(im::activated), std::string("{\"sessionID\":"));
  });
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(reportsMutex);
    return !reports.empty();
  }));
  std::lock_guard lock(reportsMutex);
  // rfind with position 0 can match at the start only, so this is a prefix test; the reason that
  // follows the sender is left open.
  EXPECT_EQ(reports[0].rfind("NotificationCenter: refused com.vantrelkesto.im.activated from " +
                                 inputMethodBus->uniqueName() + ": ",
                             0),
            0u)
      << reports[0];
}

// A client that floods the application with refusals (notifications in the
// input method's name, forged owner changes, malformed signals) while the
// input method itself sends a message holding line breaks: the log stays a
// few kilobytes, every dropped line is counted, and no line is the sender's.
TEST_F(RealBusTest, AFloodingAndForgingClientCannotFillOrForgeTheLog) {
  const auto folder = desktop.folders->applicationSupport();
  auto logQueues = std::make_shared<linux_backend::ThreadQueueFactory>();
  // A failed ASSERT returns from the test at once, and this guard still takes the logger out
  // before its queues go. After the explicit call further down it just does so again.
  struct Uninstall {
    ~Uninstall() { installLogger(nullptr); }
  } uninstall;
  installLogger(std::make_shared<Logger>(LogSwitches{false, false, true}, nullptr, logQueues,
                                         std::make_shared<linux_backend::SystemClock>(), folder));
  // Counted apart from the log, so that the totals found in the file can be checked against it. It
  // is atomic because the reporter may run off the test's thread.
  std::atomic<size_t> refused{0};
  // Wired as the program wires it.
  appCenter->setReporter([&refused, limit = std::make_shared<LogRateLimit>(main, "NotificationCenter refusals")](
                             const std::string& line) {
    ++refused;
    limit->log(line);
  });
  // Each pass sends three signals, 6000 in all: a forged owner change, a well-formed notification
  // from a sender without the name, and one whose JSON is cut short.
  constexpr size_t perKind = 2000;
  auto forgerBus = SessionBus::connect(daemon.address(), std::nullopt);
  ASSERT_TRUE(forgerBus);
  const std::string victim = appBus->uniqueName();
  forgerBus->sync([&](sdbus::IConnection& connection) {
    auto owner = sdbus::createObject(connection, "/org/freedesktop/DBus");
    auto other = sdbus::createObject(connection, "/forged");
    for (size_t i = 0; i < perKind; ++i) {
      auto change = owner->createSignal("org.freedesktop.DBus", "NameOwnerChanged");
      change << std::string(im::inputMethodBusName) << std::string() << forgerBus->uniqueName();
      change.setDestination(victim);
      owner->emitSignal(change);
      // In the raw string the backslash and the n stay two characters, so a line break would come
      // about only when the JSON is parsed.
      other->emitSignal(DBusNotificationCenter::signalName)
          .onInterface(DBusNotificationCenter::interfaceName)
          .withArguments(std::string(im::debugEvent), std::string(R"({"message":"NL\nInjected: forged"})"));
      other->emitSignal(DBusNotificationCenter::signalName)
          .onInterface(DBusNotificationCenter::interfaceName)
          .withArguments(std::string(im::debugEvent), std::string("{\"message\":\n"));
    }
  });
  // A round trip to the application from the same sender: when it is back,
  // the application's connection has handled the whole flood.
  forgerBus->sync([&](sdbus::IConnection& connection) {
    sdbus::createProxy(connection, victim, "/")
        ->callMethod("Ping")
        .onInterface("org.freedesktop.DBus.Peer")
        .withTimeout(std::chrono::seconds(60));
  });
  // Each pass brings two notifications to refuse, hence at least 4000. The owner changes are not
  // counted on to add lines, so the bound is one-sided.
  EXPECT_GE(refused.load(), 2 * perKind);
  // A line feed and U+2028, the Unicode line separator, each followed by text that would pass for
  // a log line of its own if the break were written as it is.
  inputMethod->post(im::debugEvent, {{im::messageKey, std::string("NL\nInjected: fake line\u2028Injected: too")}});
  ASSERT_TRUE(main->runUntil(30.0, [&] {
    return readWholeFile(folder / "debug.log").bytes.find("VantrelKestoIM event:") != std::string::npos;
  }));
  // Every window of a second has ended and counted what it dropped.
  main->runUntil(1.2, [] { return false; });
  installLogger(nullptr);  // its last lines reach the file first

  std::istringstream file(readWholeFile(folder / "debug.log").bytes);
  size_t keptRefusals = 0, droppedRefusals = 0, lines = 0;
  bool sawInputMethodLine = false;
  for (std::string line; std::getline(file, line);) {
    SCOPED_TRACE(line);
    ++lines;
    // A timestamp such as 2027-01-01T has '-' at index 4 and 'T' at index 10. The size is tested
    // first, which keeps the indexing in range.
    EXPECT_TRUE(line.size() > 20 && line[4] == '-' && line[10] == 'T') << "each line is one of ours";
    if (line.find("NotificationCenter: refused") != std::string::npos) ++keptRefusals;
    const std::string dropped = "NotificationCenter refusals: dropped ";
    // stoul stops at the first character that is not a digit, so the rest of the line does not
    // matter. This wording differs from "NotificationCenter: refused", so a summary is not counted
    // as a kept refusal too.
    if (auto at = line.find(dropped); at != std::string::npos)
      droppedRefusals += std::stoul(line.substr(at + dropped.size()));
    // The doubled backslashes search for the escapes as plain text: each break stands in the file
    // as six characters, on one line with the words around it.
    if (line.find("VantrelKestoIM event: NL\\u000aInjected: fake line\\u2028Injected: too") != std::string::npos)
      sawInputMethodLine = true;
  }
  EXPECT_TRUE(sawInputMethodLine);
  // No refusal may vanish: each is a line in the file or part of a dropped total. Out of 4000,
  // fewer than 400 may be kept as lines.
  EXPECT_EQ(keptRefusals + droppedRefusals, refused.load());
  EXPECT_LT(keptRefusals, refused.load() / 10);
  EXPECT_LT(lines, 500u);
}

// IBus's daemon holds its name on the session bus: each daemon that takes it
// (a restart) is heard as a new start, one that drops it is not.
TEST_F(RealBusTest, IBusTakingItsNameOnTheSessionBusIsAServiceStart) {
  // The given IBus address leads nowhere, so the starts counted here come from the owner of the
  // name on appBus.
  linux_backend::IBusInputSources ibus(std::make_shared<MapEnvironment>(), std::string("unix:path=/nonexistent"),
                                       appBus, main);
  int starts = 0;
  auto subscription = ibus.onServiceStarted([&starts] { ++starts; });
  ASSERT_TRUE(subscription.isActive());
  for (int daemonStart = 1; daemonStart <= 2; ++daemonStart) {
    // daemonBus lives for one pass: leaving the pass closes the connection and frees the name, and
    // the second pass takes it anew. If a release counted as a start, the total would go past 2.
    auto daemonBus = SessionBus::connect(daemon.address(), std::string(linux_backend::IBusInputSources::sessionBusName));
    ASSERT_TRUE(daemonBus);
    ASSERT_TRUE(waitFor([&] { return starts == daemonStart; })) << "start " << daemonStart;
  }
  // The last daemon has gone with its connection; a marker after it shows
  // that nothing more arrived meanwhile.
  bool marker = false;
  main->async([&marker] { marker = true; });
  ASSERT_TRUE(waitFor([&] { return marker; }));
  EXPECT_EQ(starts, 2);
  subscription.cancel();
  auto after = SessionBus::connect(daemon.address(), std::string(linux_backend::IBusInputSources::sessionBusName));
  ASSERT_TRUE(after);
  // No event marks the end of this wait, so the queue runs for the whole 0.3 s to give a stray
  // start time to arrive.
  main->runUntil(0.3, [] { return false; });
  EXPECT_EQ(starts, 2) << "a stopped watch hears nothing";
}

}  // namespace
}  // namespace vk
