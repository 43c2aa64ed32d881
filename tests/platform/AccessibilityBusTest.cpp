#include <X11/Xatom.h>
#include <atspi/atspi.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/DesktopTestSupport.h"
#include "platform/Environment.h"
#include "platform/FileIO.h"
#include "platform/linux/AccessibilityBus.h"
#include "platform/linux/BusSocket.h"
#include "platform/linux/EwmhWorkspace.h"
#include "platform/linux/PosixProcesses.h"
#include "platform/linux/X11Connection.h"
#include "platform/sim/SimDesktop.h"

namespace vk::linux_backend {
namespace {

// A bus that lets connections in (the kernel's backlog takes them) and never
// says a word.
class SilentBus {
 public:
  explicit SilentBus(const std::filesystem::path& path) : path_(path) {
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    path.string().copy(where.sun_path, sizeof where.sun_path - 1);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || listen(fd_, 16) != 0) path_.clear();
  }
  ~SilentBus() { close(fd_); }
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;
  std::string address() const { return path_.empty() ? std::string() : "unix:path=" + path_.string(); }

 private:
  int fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::filesystem::path path_;
};

// Long enough for a busy machine's bus to answer, short enough for the silent cases.
constexpr double timeout = 2.0;

TEST(AccessibilityBusTest, OnlyABusThatAnswersInTimeIsGiven) {
  testsupport::SessionBus session, accessibility;
  if (session.address().empty() || accessibility.address().empty()) GTEST_SKIP() << "dbus-daemon could not start here";
  sim::TemporaryFolders folders;
  SilentBus silent(folders.root() / "silent");
  ASSERT_FALSE(silent.address().empty());
  // Hands on the greeting each way, and then nothing: a client that sends
  // its whole greeting at once is taken in, one that asks step by step is not.
  testsupport::StandInAccessibilityBus greetingOnly(folders.root() / "greeting-only", accessibility.address(), 0, 2);
  ASSERT_TRUE(greetingOnly.serving());
  const std::string didNotAnswer = "the accessibility bus did not answer";
  struct Case {
    const char* name;
    std::map<std::string, std::string> variables;
    std::optional<std::string> serviceSays;  // what the session bus's org.a11y.Bus answers
    std::optional<std::string> address;
    std::string failure;
  };
  const Case cases[] = {
      {"the variable's bus answers", {{"AT_SPI_BUS_ADDRESS", accessibility.address()}}, std::nullopt,
       accessibility.address(), ""},
      {"the variable's bus is silent", {{"AT_SPI_BUS_ADDRESS", silent.address()}}, std::nullopt, std::nullopt,
       didNotAnswer},
      {"the variable's bus answers its greeting only", {{"AT_SPI_BUS_ADDRESS", greetingOnly.address()}},
       std::nullopt, std::nullopt, didNotAnswer},
      {"the session bus names a bus that answers", {{"DBUS_SESSION_BUS_ADDRESS", session.address()}},
       accessibility.address(), accessibility.address(), ""},
      {"the session bus names a silent bus", {{"DBUS_SESSION_BUS_ADDRESS", session.address()}}, silent.address(),
       std::nullopt, didNotAnswer},
      {"the session bus names a bus that answers its greeting only", {{"DBUS_SESSION_BUS_ADDRESS", session.address()}},
       greetingOnly.address(), std::nullopt, didNotAnswer},
      {"the session bus is silent", {{"DBUS_SESSION_BUS_ADDRESS", silent.address()}}, std::nullopt, std::nullopt,
       "the session bus did not say where the accessibility bus is"},
      {"no session bus and no variable", {}, std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<testsupport::AccessibilityBusService> service;
    if (c.serviceSays) service = std::make_unique<testsupport::AccessibilityBusService>(session.address(), *c.serviceSays);
    auto found = AccessibilityBus::find(MapEnvironment(c.variables), nullptr, timeout);
    EXPECT_EQ(found.address, c.address);
    EXPECT_EQ(found.failure, c.failure);
  }
}

// Where AT-SPI looks when the variable is not set: the display's root window.
TEST(AccessibilityBusTest, TheRootWindowNamesTheBus) {
  VK_REQUIRE_TEST_DISPLAY();
  testsupport::SessionBus accessibility;
  if (accessibility.address().empty()) GTEST_SKIP() << "dbus-daemon could not start here";
  auto x = X11Connection::open(*testsupport::testDisplay());
  ASSERT_TRUE(x);
  const Atom property = x->atom("AT_SPI_BUS");
  const std::string& address = accessibility.address();
  XChangeProperty(x->display(), x->root(), property, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(address.data()), static_cast<int>(address.size()));
  XSync(x->display(), x11::no);
  auto found = AccessibilityBus::find(MapEnvironment(), x.get(), timeout);
  XDeleteProperty(x->display(), x->root(), property);
  XSync(x->display(), x11::no);
  EXPECT_EQ(found.address, address);
}

// The socket path a libdbus connection reached.
std::string peerOf(DBusConnection* connection) {
  int fd = -1;
  if (!dbus_connection_get_unix_fd(connection, &fd)) return "";
  sockaddr_un peer{};
  socklen_t length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return "";
  return peer.sun_path;
}

// What the program starts (its input method, its Python children, and the
// desktop's handler, so a browser opened from the menu) gets the session's
// accessibility bus as the user gave it, or none as the user had none: the
// relay ends with the program, and counts every connection against its
// limit. The program's own connections still go through the relay, AT-SPI's
// too, which connects at its first question and again after a cut.
TEST(AccessibilityBusTest, WhatTheProgramStartsGetsTheUsersBusAndTheProgramItsRelay) {
  testsupport::SessionBus session, accessibility;
  if (session.address().empty() || accessibility.address().empty()) GTEST_SKIP() << "dbus-daemon could not start here";
  sim::TemporaryFolders folders;
  // The desktop's handler: a stand-in that writes down the bus it was given.
  const auto bin = folders.root() / "bin";
  std::filesystem::create_directories(bin);
  const auto handed = folders.root() / "handed";
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nprintf '%s' \"${AT_SPI_BUS_ADDRESS-none}\" > '" << handed.string() << ".part' && mv '"
           << handed.string() << ".part' '" << handed.string() << "'\n";
  }
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  testsupport::ScopedVariable searchPath("PATH", bin.string() + ":" + (path ? path : ""));
  // Qt's session-bus connection is made with its bridge: on a bus of ours.
  testsupport::ScopedVariable sessionBus("DBUS_SESSION_BUS_ADDRESS", session.address());
  testsupport::guiApplication();

  struct Case {
    const char* name;
    std::optional<std::string> variable;  // the user's AT_SPI_BUS_ADDRESS
  };
  const Case cases[] = {
      {"the user's variable names the bus", accessibility.address()},
      {"no variable: the session bus names the bus", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedVariable variable(AccessibilityBus::addressVariable, c.variable);
    std::unique_ptr<testsupport::AccessibilityBusService> service;
    MapEnvironment user({{"DBUS_SESSION_BUS_ADDRESS", session.address()}});
    if (c.variable) {
      user.set(AccessibilityBus::addressVariable, *c.variable);
    } else {
      service = std::make_unique<testsupport::AccessibilityBusService>(session.address(), accessibility.address());
    }
    const auto found = AccessibilityBus::find(user, nullptr, timeout);
    ASSERT_EQ(found.address, accessibility.address());
    auto connected =
        found.connectQt(MapEnvironment({{"XDG_RUNTIME_DIR", folders.root().string()}}), [](const std::string&) {});
    ASSERT_TRUE(connected.relay);
    const std::string expected = c.variable.value_or("none");

    PosixProcesses processes(connected.children);
    const auto ran = processes.run({"/bin/sh", {"-c", "printf '%s' \"${AT_SPI_BUS_ADDRESS-none}\""}, {}}, 20);
    EXPECT_EQ(ran.output, expected) << "a spawned child";
    std::filesystem::remove(handed);
    ASSERT_TRUE(openWithDesktopHandler("https://example.com/help", connected.children));
    EXPECT_TRUE(testsupport::spinUntil(10, [&] { return std::filesystem::exists(handed); }));
    EXPECT_EQ(readWholeFile(handed).bytes, expected) << "the desktop's handler";

    const char* own = std::getenv(AccessibilityBus::addressVariable);
    EXPECT_EQ(own ? std::string(own) : "", connected.relay->address()) << "the program's own";
    DBusConnection* atspi = atspi_get_a11y_bus();
    ASSERT_TRUE(atspi);
    EXPECT_EQ(peerOf(atspi), BusSocket::of(connected.relay->address())->name) << "AT-SPI's connection";
    connected.relay.reset();
    // AT-SPI sees the cut at its next read, and connects again at its next question.
    for (int reads = 0; reads < 100 && dbus_connection_get_is_connected(atspi); ++reads)
      dbus_connection_read_write(atspi, 50);
    EXPECT_FALSE(dbus_connection_get_is_connected(atspi));
  }
}

}  // namespace
}  // namespace vk::linux_backend
