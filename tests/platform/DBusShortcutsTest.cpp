/*
 * A worker thread with its own bus connection plays the calling program, while the test's thread
 * turns the Qt main queue. A call arrives at DBusShortcuts, runs the provided handler on the main
 * thread, and the handler's reply goes back as a plain return or a D-Bus error. Both sides have to
 * run at once: the caller blocks until it is answered, and the handler needs the queue to turn.
 */
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <sdbus-c++/sdbus-c++.h>
#include <string>

#include "DesktopTestSupport.h"
#include "platform/linux/DBusShortcuts.h"
#include "platform/linux/QtMainQueue.h"

// The shortcut's D-Bus method on a session bus of the test's own, called the
// way the desktop calls it.

namespace vk::linux_backend {
namespace {

// Carries the outcome out of the worker thread, where a D-Bus error is caught and turned into
// plain strings. The strings stay empty when the call succeeds.
struct CallResult {
  bool succeeded = false;
  std::string errorName, errorMessage;
};

class DBusShortcutsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also skips the test body, so no test runs with main unset.
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started here";
    testsupport::guiApplication();
    main = std::make_shared<QtMainQueue>();
  }

  // Runs `call` on a thread of its own, as another program, while the main
  // thread keeps the queue turning for the handler.
  template <typename T>
  T asAnotherProgram(std::function<T(sdbus::IProxy&)> call) {
    auto result = std::async(std::launch::async, [this, call] {
      auto connection = sdbus::createSessionBusConnectionWithAddress(bus.address());
      auto proxy = sdbus::createProxy(*connection, DBusShortcuts::serviceName, DBusShortcuts::objectPath);
      return call(*proxy);
    });
    // Waiting zero seconds only asks whether the worker is done, so the queue keeps turning
    // between checks, for at most 30 seconds.
    main->runUntil(30.0, [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    // Blocks if the worker is still busy, and throws here whatever it threw, such as a failed
    // connection.
    return result.get();
  }

  CallResult startDictation() {
    return asAnotherProgram<CallResult>([](sdbus::IProxy& proxy) {
      CallResult result;
      try {
        // No result is asked for, so the call is made when this statement ends; an error reply
        // throws and the next line is not reached.
        proxy.callMethod(DBusShortcuts::methodName).onInterface(DBusShortcuts::interfaceName);
        result.succeeded = true;
      } catch (const sdbus::Error& error) {
        result.errorName = error.getName();
        result.errorMessage = error.getMessage();
      }
      return result;
    });
  }

  testsupport::SessionBus bus;
  std::shared_ptr<QtMainQueue> main;
};

TEST_F(DBusShortcutsTest, EachCallRunsTheHandlerAndCarriesItsAnswerBack) {
  auto shortcuts = DBusShortcuts::create(main, bus.address());
  ASSERT_TRUE(shortcuts);
  EXPECT_EQ(startDictation().errorName, DBusShortcuts::failureErrorName) << "nothing offered yet";

  struct Case {
    const char* name;
    std::function<void(Shortcuts::Reply)> handler;
    bool succeeds;
    std::string message;
  };
  // Only the first answer counts, so a late refusal does not undo a success. A handler that drops
  // its reply without using it makes the call fail with a general message, so the caller is not
  // left waiting.
  const Case cases[] = {
      {"started", [](Shortcuts::Reply reply) { reply(std::nullopt); }, true, ""},
      {"refused", [](Shortcuts::Reply reply) { reply(std::string("Needs permission.")); }, false, "Needs permission."},
      {"answered twice", [](Shortcuts::Reply reply) { reply(std::nullopt), reply(std::string("late")); }, true, ""},
      {"never answered", [](Shortcuts::Reply) {}, false, "Vantrel Kesto could not start the dictation."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int runs = 0;
    bool ranOnMain = false;
    // Replaces the handler of the case before; the single run counted below belongs to this one.
    shortcuts->provide(AppShortcut{}, [&](Shortcuts::Reply reply) {
      ++runs;
      ranOnMain = main->isMainThread();
      c.handler(std::move(reply));
    });
    auto result = startDictation();
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(ranOnMain);
    EXPECT_EQ(result.succeeded, c.succeeds);
    if (!c.succeeds) {
      EXPECT_EQ(result.errorName, DBusShortcuts::failureErrorName);
      EXPECT_EQ(result.errorMessage, c.message);
    }
  }
}

TEST_F(DBusShortcutsTest, OnlyTheOneMethodIsOffered) {
  auto shortcuts = DBusShortcuts::create(main, bus.address());
  ASSERT_TRUE(shortcuts);
  auto xml = asAnotherProgram<std::string>([](sdbus::IProxy& proxy) {
    std::string text;
    proxy.callMethod("Introspect").onInterface("org.freedesktop.DBus.Introspectable").storeResultsTo(text);
    return text;
  });
  auto ours = xml.find(std::string("<interface name=\"") + DBusShortcuts::interfaceName + "\">");
  ASSERT_NE(ours, std::string::npos) << xml;
  // The XML also describes the bus's standard interfaces, which have methods and arguments of
  // their own, so the checks look only at the text between our interface's tags.
  auto body = xml.substr(ours, xml.find("</interface>", ours) - ours);
  EXPECT_NE(body.find("<method name=\"StartDictation\">"), std::string::npos) << body;
  for (const char* other : {"<signal", "<property", "<arg"}) EXPECT_EQ(body.find(other), std::string::npos) << body;
  // First and last match being the same place means there is one; that there is any was checked
  // above.
  EXPECT_EQ(body.find("<method"), body.rfind("<method")) << "exactly one method";
}

TEST_F(DBusShortcutsTest, ASecondInstanceDoesNotTakeTheName) {
  // Has to stay alive while the second is created, since it holds the name.
  auto first = DBusShortcuts::create(main, bus.address());
  ASSERT_TRUE(first);
  EXPECT_EQ(DBusShortcuts::create(main, bus.address()), nullptr);
}

TEST_F(DBusShortcutsTest, NoSessionBusMeansNoShortcut) {
  // create gets no address below, so the session bus is looked up through the environment, which
  // now points at a socket that does not exist.
  testsupport::ScopedVariable noBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  EXPECT_EQ(DBusShortcuts::create(main), nullptr);
}

}  // namespace
}  // namespace vk::linux_backend
