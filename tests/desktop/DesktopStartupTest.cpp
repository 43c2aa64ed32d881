#include <X11/Xatom.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/DesktopProgram.h"
#include "platform/DesktopTestSupport.h"
#include "platform/linux/BusSocket.h"
#include "platform/linux/Fd.h"
#include "platform/sim/SimDesktop.h"

// Starts of the real program in sessions whose accessibility bus answers
// late, never, only its greeting, or only the start-up check: each start must
// get through its launch and end when asked.

namespace vk::testsupport {
namespace {

// Where the program learns of the bus: each is a way AT-SPI looks.
enum class Route { environment, rootWindow, sessionBus };

struct StartCase {
  const char* name;
  Route route;
  bool answers;  // after the delay, through to a real bus
  double delaySeconds;
  std::optional<int> chunks = std::nullopt;  // reads handed on each way, then nothing
  // Cannot answer within the program's bound of 1.5 s: it starts without
  // accessibility and says so.
  bool outOfTime = false;
  // Handed on whole before the limit of `chunks` applies: the start-up
  // check's two connections, so that only the toolkit's own meet the silence.
  int wholeConnections = 0;
  // Passes the check and then stops: the connection waiting on it is let go
  // and the log says so.
  bool letGo = false;
  // The address names a socket that is not there first, as libdbus allows:
  // the bus is the next one, and every connection reaches it.
  bool missingSocketFirst = false;
};

// The display's root window names the bus while it lives, as any program on
// the display can make it do.
class RootWindowBusProperty {
 public:
  RootWindowBusProperty(const std::string& display, const std::string& address)
      : x_(linux_backend::X11Connection::open(display)) {
    if (!x_) return;
    property_ = x_->atom("AT_SPI_BUS");
    XChangeProperty(x_->display(), x_->root(), property_, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(address.data()), static_cast<int>(address.size()));
    XSync(x_->display(), linux_backend::x11::no);
  }
  ~RootWindowBusProperty() {
    if (!x_) return;
    XDeleteProperty(x_->display(), x_->root(), property_);
    XSync(x_->display(), linux_backend::x11::no);
  }
  RootWindowBusProperty(const RootWindowBusProperty&) = delete;
  RootWindowBusProperty& operator=(const RootWindowBusProperty&) = delete;
  bool set() const { return x_ != nullptr; }

 private:
  std::shared_ptr<linux_backend::X11Connection> x_;
  Atom property_ = 0;
};

// How the starts went.
struct Tally {
  int starts = 0;
  std::vector<std::string> stuck;    // never launched, or did not end when asked
  std::vector<std::string> aborted;  // ended by a signal of its own
};

class DesktopStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VK_REQUIRE_TEST_DISPLAY();
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    ASSERT_FALSE(realAccessibilityBus.address().empty()) << "dbus-daemon did not start";
    // No sound server: the program says so and goes on.
    home = std::make_unique<ProgramHome>(folders.root(), bus.address(), "unix:" + (folders.root() / "no-pulse").string(),
                                         folders.root());
  }

  // One start: through the launch, then ended by SIGTERM.
  void start(const StartCase& c, Tally& tally) {
    const int number = tally.starts++;
    // The variable first: the threads below must not race a change of the environment.
    const fs::path socketPath = folders.root() / ("a11y-" + std::to_string(number));
    const std::string address = "unix:path=" + socketPath.string();
    const std::string named =
        c.missingSocketFirst ? "unix:path=" + (folders.root() / "missing").string() + ";" + address : address;
    ScopedVariable variable("AT_SPI_BUS_ADDRESS",
                            c.route == Route::environment ? std::optional<std::string>(named) : std::nullopt);
    StandInAccessibilityBus standIn(
        socketPath, c.answers ? std::optional<std::string>(realAccessibilityBus.address()) : std::nullopt,
        c.delaySeconds, c.chunks, c.wholeConnections);
    ASSERT_TRUE(standIn.serving()) << socketPath << ": " << std::strerror(errno);
    ASSERT_EQ(standIn.address(), address);
    std::unique_ptr<AccessibilityBusService> service;
    if (c.route == Route::sessionBus) service = std::make_unique<AccessibilityBusService>(bus.address(), address);
    std::unique_ptr<RootWindowBusProperty> property;
    if (c.route == Route::rootWindow) {
      property = std::make_unique<RootWindowBusProperty>(*testDisplay(), address);
      ASSERT_TRUE(property->set());
    }
    std::error_code error;
    fs::remove(home->logFile(), error);
    ChildProcess app({VK_DICTATION_PROGRAM}, home->outputFile());
    const std::string which = std::string(c.name) + " #" + std::to_string(number);
    // The signal that ended it (an abort), or 0.
    auto signalThatEnded = [&] {
      const int status = app.stop(0).value_or(0);
      return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    };
    if (!waitFor(30, [&] { return home->logged("App launched, accessibility=") || !app.running(); })) {
      tally.stuck.push_back(which + ": never launched" + home->diagnostics());
      return;
    }
    if (!app.running()) {
      if (const int signal = signalThatEnded())
        tally.aborted.push_back(which + ": ended by signal " + std::to_string(signal) + " before its launch" +
                                home->diagnostics());
      else
        tally.stuck.push_back(which + ": exited before its launch" + home->diagnostics());
      return;
    }
    if (c.outOfTime) {
      EXPECT_TRUE(home->logged("Accessibility: the accessibility bus did not answer within 1.5 s, starting without "
                               "accessibility"))
          << which << home->diagnostics();
    }
    if (c.letGo) {
      EXPECT_TRUE(home->logged("within 5 s, the connection waiting on it is closed")) << which << home->diagnostics();
    }
    kill(app.pid(), SIGTERM);
    // How fast it ends is not the question here (a busy machine's warm-up
    // takes its time): only that it does.
    if (!waitFor(20, [&] { return !app.running(); })) {
      tally.stuck.push_back(which + ": did not end" + home->diagnostics());
    } else if (const int signal = signalThatEnded()) {
      tally.aborted.push_back(which + ": ended by signal " + std::to_string(signal) + " when asked to end" +
                              home->diagnostics());
    }
    if (c.missingSocketFirst) {
      EXPECT_FALSE(home->logged("the accessibility bus cannot be reached")) << which << home->diagnostics();
    }
  }

  SessionBus bus, realAccessibilityBus;
  sim::TemporaryFolders folders;
  std::unique_ptr<ProgramHome> home;
};

TEST_F(DesktopStartupTest, EveryStartGetsThroughWhileTheAccessibilityBusIsLateSilentOrHalfAnswering) {
  const StartCase cases[] = {
      {"silent bus in the environment", Route::environment, false, 0, std::nullopt, true},
      {"silent bus from the session bus", Route::sessionBus, false, 0, std::nullopt, true},
      {"bus answering after 0.05 s", Route::environment, true, 0.05},
      {"bus answering after 0.4 s, from the session bus", Route::sessionBus, true, 0.4},
      {"bus answering after 3 s", Route::environment, true, 3.0, std::nullopt, true},
      // Two reads each way: the greeting, and then nothing.
      {"bus answering its greeting only, in the environment", Route::environment, true, 0, 2, true},
      {"bus answering its greeting only, on the root window", Route::rootWindow, true, 0, 2, true},
      {"bus answering its greeting only, from the session bus", Route::sessionBus, true, 0, 2, true},
      // The check gets its answers; the bus then stops before the next
      // connection's greeting, before its Hello is answered, or after.
      {"bus stopping after the check, in the environment", Route::environment, true, 0, 0, false, 2, true},
      {"bus stopping after the check, on the root window", Route::rootWindow, true, 0, 0, false, 2, true},
      {"bus stopping before the next Hello is answered, in the environment", Route::environment, true, 0, 2, false, 2,
       true},
      {"bus stopping before the next Hello is answered, on the root window", Route::rootWindow, true, 0, 2, false, 2,
       true},
      {"bus stopping after the next Hello is answered, in the environment", Route::environment, true, 0, 4, false, 2},
      {"bus named after a missing socket, in the environment", Route::environment, true, 0, std::nullopt, false, 0,
       false, true},
  };
  constexpr int rounds = 2;
  Tally tally;
  for (int round = 0; round < rounds; ++round) {
    for (const auto& c : cases) start(c, tally);
  }
  for (const auto& line : tally.stuck) ADD_FAILURE() << line;
  for (const auto& line : tally.aborted) ADD_FAILURE() << line;
  EXPECT_TRUE(tally.stuck.empty() && tally.aborted.empty())
      << tally.starts << " starts: " << tally.stuck.size() << " stuck, " << tally.aborted.size() << " aborted";
  RecordProperty("starts", tally.starts);
  RecordProperty("stuck", static_cast<int>(tally.stuck.size()));
  RecordProperty("aborted", static_cast<int>(tally.aborted.size()));
}

// The folders of the accessibility relays in `runtime`.
std::vector<fs::path> relayFolders(const fs::path& runtime) {
  std::vector<fs::path> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(runtime, error)) {
    if (entry.path().filename().string().rfind("vantrel-kesto-a11y-", 0) == 0) found.push_back(entry.path());
  }
  return found;
}

// How many connections a program listening at `socketPath` has taken in.
int connectionsTakenIn(const fs::path& socketPath) {
  std::ifstream table("/proc/net/unix");
  int count = 0;
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string slot, references, protocol, flags, type, state, inode, path;
    // Connected (03) and bound to the path: the listener's end of a connection.
    if (fields >> slot >> references >> protocol >> flags >> type >> state >> inode >> path && state == "03" &&
        path == socketPath.string())
      ++count;
  }
  return count;
}

// A variable of another process's environment as it started; none when unset.
std::optional<std::string> startingVariable(pid_t pid, const std::string& name) {
  const std::string environment = fileText("/proc/" + std::to_string(pid) + "/environ");
  std::istringstream entries(environment);
  for (std::string entry; std::getline(entries, entry, '\0');) {
    if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

// A client of the relay's, connected once its queue of connections has room.
linux_backend::Fd relayClient(const fs::path& socketPath) {
  return testsupport::connectedClient({false, socketPath.string()});
}

// True once the other side has closed the connection, within `seconds`.
bool closedWithin(const linux_backend::Fd& client, double seconds) {
  pollfd p{client.fd, POLLIN, 0};
  char byte;
  return poll(&p, 1, static_cast<int>(seconds * 1000)) == 1 && recv(client.fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// The real program with the session's accessibility bus in the environment.
class DesktopRelayTest : public DesktopStartupTest {
 protected:
  // Started and through its launch.
  bool launch() {
    std::error_code error;
    fs::remove(home->logFile(), error);
    app = std::make_unique<ChildProcess>(std::vector<std::string>{VK_DICTATION_PROGRAM}, home->outputFile());
    return waitFor(30, [&] { return home->logged("App launched, accessibility="); });
  }
  // The socket of the program's one relay, once Qt's and AT-SPI's connections
  // are in; empty when it has none.
  fs::path relaySocket() {
    const auto found = relayFolders(folders.root());
    if (found.size() != 1) return {};
    const fs::path socket = found.front() / "bus";
    return waitFor(20, [&] { return connectionsTakenIn(socket) >= 2; }) ? socket : fs::path();
  }
  // Asked to end, it ends with status 0.
  void endsWhenAsked() {
    const auto end = app->stop(20);
    ASSERT_TRUE(end);
    EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 0) << describeEnd(*end) << home->diagnostics();
  }

  std::unique_ptr<ChildProcess> app;
};

// What the program starts (here its input method) gets the session's
// accessibility bus as the user gave it, or none as the user had none, not
// the program's relay, which ends with it; the program's own connections,
// Qt's and AT-SPI's, still go through the relay.
TEST_F(DesktopRelayTest, WhatTheProgramStartsGetsTheUsersAccessibilityBus) {
  PrivateIBus ibus;
  if (!ibus.started()) GTEST_SKIP() << "ibus-daemon could not be started here";
  ScopedVariable ibusAddress("IBUS_ADDRESS", ibus.address());
  const std::string& bus = realAccessibilityBus.address();
  for (const Route route : {Route::environment, Route::rootWindow}) {
    const bool inEnvironment = route == Route::environment;
    SCOPED_TRACE(inEnvironment ? "the user's variable names the bus" : "the root window names the bus");
    ScopedVariable variable("AT_SPI_BUS_ADDRESS", inEnvironment ? std::optional<std::string>(bus) : std::nullopt);
    std::unique_ptr<RootWindowBusProperty> property;
    if (!inEnvironment) property = std::make_unique<RootWindowBusProperty>(*testDisplay(), bus);
    ASSERT_TRUE(launch()) << home->diagnostics();
    std::vector<pid_t> children;
    ASSERT_TRUE(waitFor(30, [&] { return !(children = inputMethodChildrenOf(app->pid())).empty(); }))
        << "no input method" << home->diagnostics();
    EXPECT_EQ(startingVariable(children.front(), "AT_SPI_BUS_ADDRESS"),
              inEnvironment ? std::optional<std::string>(bus) : std::nullopt);
    EXPECT_FALSE(relaySocket().empty()) << "the program's own connections go through its relay" << home->diagnostics();
    endsWhenAsked();
  }
}

// Clients of this user that flood the relay with what is not D-Bus: the log
// keeps a bounded share of the flood, and goes on after it.
TEST_F(DesktopRelayTest, AFloodOfClientsDoesNotSilenceTheRelaysLines) {
  ScopedVariable variable("AT_SPI_BUS_ADDRESS", realAccessibilityBus.address());
  ASSERT_TRUE(launch()) << home->diagnostics();
  const fs::path socket = relaySocket();
  ASSERT_FALSE(socket.empty()) << home->diagnostics();
  constexpr int flood = 50;
  std::vector<linux_backend::Fd> clients;
  for (int k = 0; k < flood; ++k) {
    clients.push_back(relayClient(socket));
    ASSERT_GE(clients.back().fd, 0);
  }
  for (const auto& client : clients) ASSERT_EQ(send(client.fd, "x", 1, MSG_NOSIGNAL), 1);
  for (const auto& client : clients) EXPECT_TRUE(closedWithin(client, 10));
  const std::string floodLine =
      "Accessibility: the program's connection to the accessibility bus sent the greeting does not start with the "
      "credentials byte, it is closed";
  EXPECT_TRUE(waitFor(10, [&] { return home->logged("Accessibility: dropped "); })) << home->diagnostics();
  EXPECT_LT(occurrences(fileText(home->logFile()), floodLine), static_cast<size_t>(flood));
  // A line after the flood.
  auto late = relayClient(socket);
  ASSERT_GE(late.fd, 0);
  const std::string longLine = std::string(1, '\0') + std::string(17 * 1024, 'A');
  EXPECT_EQ(send(late.fd, longLine.data(), longLine.size(), MSG_NOSIGNAL), static_cast<ssize_t>(longLine.size()));
  EXPECT_TRUE(closedWithin(late, 10));
  EXPECT_TRUE(waitFor(10, [&] {
    return home->logged("Accessibility: the program's connection to the accessibility bus sent a greeting line is "
                        "longer than 16 KiB, it is closed");
  })) << home->diagnostics();
  endsWhenAsked();
}

// Clients of this user that fill the relay and never say a word, or begin
// their greeting and leave it: a client that comes meanwhile (AT-SPI
// connecting again, or a question of our own) is let in within the bound,
// and the log says the relay was full.
TEST_F(DesktopRelayTest, ClientsThatLeaveTheirGreetingDoNotHoldTheRelay) {
  ScopedVariable variable("AT_SPI_BUS_ADDRESS", realAccessibilityBus.address());
  for (const auto& holder : leftGreetings()) {
    SCOPED_TRACE(holder.name);
    ASSERT_TRUE(launch()) << home->diagnostics();
    const fs::path socket = relaySocket();
    ASSERT_FALSE(socket.empty()) << home->diagnostics();
    // The program's two connections and these fill the relay's 64.
    constexpr int held = 62;
    std::vector<linux_backend::Fd> clients;
    for (int k = 0; k < held; ++k) {
      clients.push_back(connectedClient({false, socket.string()}, holder.sent));
      ASSERT_GE(clients.back().fd, 0);
    }
    // A client that comes now waits in the relay's queue of connections.
    auto greeting = std::async(std::launch::async, [&] { return greet("unix:path=" + socket.string()); });
    // The holders are let go within the bound, and it is let in.
    EXPECT_TRUE(waitFor(15, [&] {
      return std::all_of(clients.begin(), clients.end(), [](const auto& client) { return closedWithin(client, 0); });
    })) << home->diagnostics();
    // Whatever is still held goes, so the waiting client gets in either way.
    clients.clear();
    EXPECT_EQ(greeting.get().error, "") << home->diagnostics();
    EXPECT_TRUE(home->logged(
        "Accessibility: the accessibility relay holds 64 connections, the next ones wait until one of them closes"))
        << home->diagnostics();
    endsWhenAsked();
  }
}

// Qt's platform is the program's choice for itself (xcb, beside its X11
// backends): what it starts (here its input method) gets the user's own, or
// none as the user had none.
TEST_F(DesktopRelayTest, WhatTheProgramStartsGetsTheUsersQtPlatform) {
  PrivateIBus ibus;
  if (!ibus.started()) GTEST_SKIP() << "ibus-daemon could not be started here";
  ScopedVariable ibusAddress("IBUS_ADDRESS", ibus.address());
  for (const std::optional<std::string>& user : {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(user ? "set, but empty" : "unset");
    ScopedVariable platform("QT_QPA_PLATFORM", user);
    ASSERT_TRUE(launch()) << home->diagnostics();
    std::vector<pid_t> children;
    ASSERT_TRUE(waitFor(30, [&] { return !(children = inputMethodChildrenOf(app->pid())).empty(); }))
        << "no input method" << home->diagnostics();
    EXPECT_EQ(startingVariable(children.front(), "QT_QPA_PLATFORM"), user);
    endsWhenAsked();
  }
}

}  // namespace
}  // namespace vk::testsupport
