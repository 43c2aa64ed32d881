#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/DesktopProgram.h"
#include "platform/DesktopTestSupport.h"
#include "platform/sim/SimDesktop.h"

// Starts of the real program in sessions whose accessibility bus answers
// late or never: each start must get through its launch and end when asked.

namespace vk::testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// An accessibility bus that takes connections and then says nothing, or says
// what a real bus behind it says, but only `delay` after the connection came.
class LateAccessibilityBus {
 public:
  // No `upstream`: it never answers.
  LateAccessibilityBus(const fs::path& socketPath, std::optional<std::string> upstream, double delaySeconds)
      : upstream_(std::move(upstream)), delay_(delaySeconds), address_("unix:path=" + socketPath.string()) {
    listening_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    socketPath.string().copy(where.sun_path, sizeof where.sun_path - 1);
    if (bind(listening_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || listen(listening_, 64) != 0) return;
    wake_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  ~LateAccessibilityBus() {
    if (thread_.joinable()) {
      uint64_t one = 1;
      [[maybe_unused]] auto written = write(wake_, &one, sizeof one);
      thread_.join();
    }
    for (auto& link : links_) {
      close(link.client);
      if (link.server >= 0) close(link.server);
    }
    if (wake_ >= 0) close(wake_);
    close(listening_);
  }
  LateAccessibilityBus(const LateAccessibilityBus&) = delete;
  LateAccessibilityBus& operator=(const LateAccessibilityBus&) = delete;

  bool serving() const { return thread_.joinable(); }
  const std::string& address() const { return address_; }

 private:
  struct Link {
    int client = -1, server = -1;
    Clock::time_point due;
  };

  // The real bus's socket, from its "unix:path=...,guid=..." address.
  int connectUpstream() const {
    const std::string prefix = "unix:path=";
    std::string path = upstream_->substr(prefix.size());
    path = path.substr(0, path.find(','));
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    path.copy(where.sun_path, sizeof where.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  // Copies what is there; false when that side has gone.
  static bool pass(int from, int to) {
    char buffer[4096];
    ssize_t got = read(from, buffer, sizeof buffer);
    if (got <= 0) return false;
    for (ssize_t sent = 0; sent < got;) {
      ssize_t n = write(to, buffer + sent, static_cast<size_t>(got - sent));
      if (n <= 0) return false;
      sent += n;
    }
    return true;
  }

  void serve() {
    for (;;) {
      std::vector<pollfd> fds{{wake_, POLLIN, 0}, {listening_, POLLIN, 0}};
      int timeout = -1;
      for (auto& link : links_) {
        if (link.server >= 0) {
          fds.push_back({link.client, POLLIN, 0});
          fds.push_back({link.server, POLLIN, 0});
        } else if (upstream_) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(link.due - Clock::now()).count();
          timeout = timeout < 0 ? static_cast<int>(std::max<int64_t>(left, 0))
                                : std::min(timeout, static_cast<int>(std::max<int64_t>(left, 0)));
        }
      }
      if (poll(fds.data(), fds.size(), timeout) < 0) return;
      if (fds[0].revents) return;
      if (fds[1].revents & POLLIN) {
        int client = accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0)
          links_.push_back({client, -1, Clock::now() + std::chrono::milliseconds(static_cast<int>(delay_ * 1000))});
      }
      for (size_t i = 2; i + 1 < fds.size(); i += 2) {
        for (auto& link : links_) {
          if (link.client != fds[i].fd || link.server < 0) continue;
          bool open = true;
          if (fds[i].revents) open = pass(link.client, link.server);
          if (open && fds[i + 1].revents) open = pass(link.server, link.client);
          if (!open) {
            close(link.server);
            link.server = -2;  // done; the client's side stays until the end
          }
        }
      }
      for (auto& link : links_) {
        if (link.server != -1 || !upstream_ || Clock::now() < link.due) continue;
        link.server = connectUpstream();
        if (link.server < 0) link.server = -2;  // the real bus is gone: this one stays silent
      }
    }
  }

  std::optional<std::string> upstream_;
  double delay_;
  std::string address_;
  int listening_ = -1, wake_ = -1;
  std::vector<Link> links_;  // serving thread only, until it has ended
  std::thread thread_;
};

enum class Route { environment, sessionBus };

struct StartCase {
  const char* name;
  Route route;
  bool answers;  // after the delay, through to a real bus
  double delaySeconds;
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

  // One start: through the launch, then ended by SIGTERM. The stuck ones
  // are described in `stuck`.
  void start(const StartCase& c, int number, std::vector<std::string>& stuck) {
    // The variable first: the threads below must not race a change of the environment.
    const fs::path socketPath = folders.root() / ("a11y-" + std::to_string(number));
    const std::string address = "unix:path=" + socketPath.string();
    ScopedVariable variable("AT_SPI_BUS_ADDRESS",
                            c.route == Route::environment ? std::optional<std::string>(address) : std::nullopt);
    LateAccessibilityBus late(socketPath,
                              c.answers ? std::optional<std::string>(realAccessibilityBus.address()) : std::nullopt,
                              c.delaySeconds);
    ASSERT_TRUE(late.serving()) << socketPath << ": " << std::strerror(errno);
    ASSERT_EQ(late.address(), address);
    std::unique_ptr<AccessibilityBusService> service;
    if (c.route == Route::sessionBus) service = std::make_unique<AccessibilityBusService>(bus.address(), address);
    std::error_code error;
    fs::remove(home->logFile(), error);
    ChildProcess app({VK_DICTATION_PROGRAM}, home->outputFile());
    const std::string which = std::string(c.name) + " #" + std::to_string(number);
    if (!waitFor(30, [&] { return home->logged("App launched, accessibility="); })) {
      stuck.push_back(which + ": never launched" + home->diagnostics());
      return;
    }
    kill(app.pid(), SIGTERM);
    // How fast it ends is not the question here (a busy machine's warm-up
    // takes its time): only that it does.
    if (!waitFor(20, [&] { return !app.running(); })) stuck.push_back(which + ": did not end" + home->diagnostics());
  }

  SessionBus bus, realAccessibilityBus;
  sim::TemporaryFolders folders;
  std::unique_ptr<ProgramHome> home;
};

TEST_F(DesktopStartupTest, EveryStartGetsThroughWhileTheAccessibilityBusIsLateOrSilent) {
  const StartCase cases[] = {
      {"silent bus in the environment", Route::environment, false, 0},
      {"silent bus from the session bus", Route::sessionBus, false, 0},
      {"bus answering after 0.05 s", Route::environment, true, 0.05},
      {"bus answering after 0.4 s, from the session bus", Route::sessionBus, true, 0.4},
      {"bus answering after 3 s", Route::environment, true, 3.0},
  };
  constexpr int rounds = 2;
  std::vector<std::string> stuck;
  int starts = 0;
  for (int round = 0; round < rounds; ++round) {
    for (const auto& c : cases) {
      start(c, starts++, stuck);
    }
  }
  for (const auto& line : stuck) ADD_FAILURE() << line;
  EXPECT_TRUE(stuck.empty()) << stuck.size() << " of " << starts << " starts stuck";
  RecordProperty("starts", starts);
  RecordProperty("stuck", static_cast<int>(stuck.size()));
}

}  // namespace
}  // namespace vk::testsupport
