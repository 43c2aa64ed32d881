#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/DesktopTestSupport.h"
#include "platform/linux/AccessibilityRelay.h"
#include "platform/linux/BusSocket.h"
#include "platform/linux/Fd.h"
#include "platform/sim/SimDesktop.h"

namespace vk::linux_backend {
namespace {

namespace fs = std::filesystem;
using testsupport::greet;
using testsupport::Greeted;

struct Lines {
  std::mutex mutex;
  std::vector<std::string> lines;
  AccessibilityRelay::Reporter reporter() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

TEST(AccessibilityRelayTest, TheSocketsOfAnAddressAreFoundInItsOrder) {
  struct Case {
    const char* address;
    std::vector<BusSocket> targets;
  };
  const Case cases[] = {
      {"unix:path=/run/user/1000/at-spi/bus_0,guid=0123", {{false, "/run/user/1000/at-spi/bus_0"}}},
      {"unix:abstract=/tmp/dbus-AbC,guid=9", {{true, "/tmp/dbus-AbC"}}},
      {"tcp:host=localhost,port=4;unix:path=/tmp/b", {{false, "/tmp/b"}}},
      {"unix:path=/tmp/a%2cb%3b", {{false, "/tmp/a,b;"}}},
      {"unix:path=/tmp/missing;unix:path=/tmp/b,guid=1;unix:abstract=c",
       {{false, "/tmp/missing"}, {false, "/tmp/b"}, {true, "c"}}},
      {"unix:path=/tmp/a%zz;unix:path=/tmp/b", {{false, "/tmp/b"}}},
      {"unix:path=/tmp/a%2", {}},
      {"unix:path=/tmp/a%zz", {}},
      {"unix:tmpdir=/tmp", {}},
      {"tcp:host=localhost,port=4", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto targets = BusSocket::all(c.address);
    ASSERT_EQ(targets.size(), c.targets.size());
    for (size_t k = 0; k < targets.size(); ++k) {
      EXPECT_EQ(targets[k].abstract, c.targets[k].abstract);
      EXPECT_EQ(targets[k].name, c.targets[k].name);
    }
    const auto first = BusSocket::of(c.address);
    ASSERT_EQ(first.has_value(), !c.targets.empty());
    if (first) {
      EXPECT_EQ(first->name, c.targets.front().name);
    }
  }
}

// A socket listening at `path` while the descriptor lives. Its file stays
// after it, and refuses connections, as a killed program's does.
Fd listeningAt(const fs::path& path) {
  Fd listening(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un where;
  const socklen_t length = BusSocket{false, path.string()}.address(where);
  EXPECT_EQ(bind(listening.fd, reinterpret_cast<sockaddr*>(&where), length), 0) << path;
  EXPECT_EQ(listen(listening.fd, 1), 0);
  return listening;
}

void leaveDeadSocket(const fs::path& path) { listeningAt(path); }

// A client that says nothing yet, connected once the relay's queue of
// connections has room.
Fd silentClient(const std::string& relayAddress) { return testsupport::connectedClient(*BusSocket::of(relayAddress)); }

// True once the relay has closed the client's connection, by `until`; what
// the bus answered before that is read past.
bool closedByRelay(const Fd& client, std::chrono::steady_clock::time_point until = std::chrono::steady_clock::now() +
                                                                                   std::chrono::seconds(10)) {
  for (;;) {
    pollfd p{client.fd, POLLIN, 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0))) != 1) return false;
    char bytes[256];
    const ssize_t got = recv(client.fd, bytes, sizeof bytes, MSG_DONTWAIT);
    if (got <= 0) return got == 0;
  }
}

// Another connection on the bus that answers a question late, and takes in
// a descriptor sent to it.
class Peer {
 public:
  Peer(const std::string& address, std::chrono::milliseconds answerAfter) : greeted_(greet(address)) {
    if (!greeted_.error.empty()) return;
    name_ = dbus_bus_get_unique_name(greeted_.connection.get());
    thread_ = std::thread([this, answerAfter] {
      DBusConnection* connection = greeted_.connection.get();
      while (!stop_ && dbus_connection_read_write(connection, 50)) {
        while (DBusMessage* message = dbus_connection_pop_message(connection)) {
          if (dbus_message_is_method_call(message, "x.test", "Slow")) {
            std::this_thread::sleep_for(answerAfter);
            DBusMessage* reply = dbus_message_new_method_return(message);
            dbus_connection_send(connection, reply, nullptr);
            dbus_connection_flush(connection);
            dbus_message_unref(reply);
          } else if (dbus_message_is_method_call(message, "x.test", "Take")) {
            int fd = -1;
            if (dbus_message_get_args(message, nullptr, DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID)) {
              char buffer[16] = {};
              const auto got = read(fd, buffer, sizeof buffer - 1);
              if (got > 0) taken_.assign(buffer, static_cast<size_t>(got));
              close(fd);
              tookFd_ = true;
            }
          }
          dbus_message_unref(message);
        }
      }
    });
  }
  ~Peer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  const std::string& error() const { return greeted_.error; }
  const std::string& name() const { return name_; }
  bool tookFd() const { return tookFd_; }
  std::string taken() const { return tookFd_ ? taken_ : ""; }

 private:
  Greeted greeted_;
  std::string name_;
  std::atomic<bool> stop_ = false, tookFd_ = false;
  std::string taken_;  // written before tookFd_
  std::thread thread_;
};

TEST(AccessibilityRelayTest, TheBusWorksThroughTheRelayAsItDoesDirectly) {
  testsupport::SessionBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not start here";
  sim::TemporaryFolders folders;
  Lines lines;
  // A question to another application may take longer than the bound.
  constexpr double bound = 1.0;
  auto relay = AccessibilityRelay::start(bus.address(), folders.root(), lines.reporter(), bound);
  ASSERT_TRUE(relay);
  const fs::path socket = relay->address().substr(std::string("unix:path=").size());
  struct stat folder {};
  ASSERT_EQ(stat(socket.parent_path().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);

  Peer peer(relay->address(), std::chrono::milliseconds(2500));
  ASSERT_EQ(peer.error(), "");
  Greeted asker = greet(relay->address());
  ASSERT_EQ(asker.error, "");
  DBusConnection* connection = asker.connection.get();
  EXPECT_TRUE(dbus_connection_can_send_type(connection, DBUS_TYPE_UNIX_FD));

  DBusMessage* slow = dbus_message_new_method_call(peer.name().c_str(), "/", "x.test", "Slow");
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection, slow, 20'000, &error);
  dbus_message_unref(slow);
  EXPECT_TRUE(reply) << error.message;
  if (reply) dbus_message_unref(reply);
  dbus_error_free(&error);
  EXPECT_TRUE(dbus_connection_get_is_connected(connection));

  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  ASSERT_EQ(write(pipeEnds[1], "through", 7), 7);
  close(pipeEnds[1]);
  DBusMessage* take = dbus_message_new_method_call(peer.name().c_str(), "/", "x.test", "Take");
  dbus_message_set_no_reply(take, true);
  dbus_message_append_args(take, DBUS_TYPE_UNIX_FD, &pipeEnds[0], DBUS_TYPE_INVALID);
  close(pipeEnds[0]);
  dbus_connection_send(connection, take, nullptr);
  dbus_connection_flush(connection);
  dbus_message_unref(take);
  for (int wait = 0; wait < 2000 && !peer.tookFd(); ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(peer.tookFd());
  EXPECT_EQ(peer.taken(), "through");
  EXPECT_TRUE(lines.taken().empty());

  relay.reset();
  EXPECT_FALSE(fs::exists(socket.parent_path()));
}

// However far the bus gets before it stops, the client's greeting fails once
// the bound has passed, with its connection closed, where it would wait 25 s
// and fail with the connection still open (and libdbus ends the process when
// the last reference on an open one goes).
TEST(AccessibilityRelayTest, AClientOfABusThatStopsAnsweringIsLetGo) {
  testsupport::SessionBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not start here";
  sim::TemporaryFolders folders;
  constexpr double bound = 0.5;
  struct Case {
    const char* name;
    bool answers;
    std::optional<int> chunks;  // reads handed on each way
    std::string line;
  };
  const std::string noAnswer = "Accessibility: the accessibility bus did not answer ";
  const Case cases[] = {
      {"a bus that takes connections in and says nothing", false, std::nullopt, noAnswer + "a greeting line"},
      {"a bus that stops at once", true, 0, noAnswer + "a greeting line"},
      {"a bus that stops within its greeting", true, 1, noAnswer},
      {"a bus that stops before Hello", true, 2, noAnswer},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::StandInAccessibilityBus standIn(folders.root() / ("bus-" + std::to_string(number++)),
                                                 c.answers ? std::optional<std::string>(bus.address()) : std::nullopt,
                                                 0, c.chunks);
    ASSERT_TRUE(standIn.serving());
    Lines lines;
    auto relay = AccessibilityRelay::start(standIn.address(), folders.root(), lines.reporter(), bound);
    ASSERT_TRUE(relay);
    Greeted greeted = greet(relay->address());
    EXPECT_NE(greeted.error, "");
    ASSERT_TRUE(greeted.connection);
    EXPECT_FALSE(dbus_connection_get_is_connected(greeted.connection.get()));
    const auto said = lines.taken();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].rfind(c.line, 0), 0u) << said[0];
    EXPECT_NE(said[0].find("within 0.5 s, the connection waiting on it is closed"), std::string::npos) << said[0];
  }
  // A bus that is not there at all.
  Lines lines;
  auto relay = AccessibilityRelay::start("unix:path=" + (folders.root() / "none").string(), folders.root(),
                                         lines.reporter(), bound);
  ASSERT_TRUE(relay);
  Greeted greeted = greet(relay->address());
  EXPECT_NE(greeted.error, "");
  ASSERT_TRUE(greeted.connection);
  EXPECT_FALSE(dbus_connection_get_is_connected(greeted.connection.get()));
  ASSERT_EQ(lines.taken().size(), 1u);
  EXPECT_EQ(lines.taken()[0],
            "Accessibility: the accessibility bus cannot be reached (No such file or directory), the connection "
            "waiting on it is closed");
}

// A bus address may list several sockets: libdbus, and so the start-up check,
// takes the first that takes the connection in, and so does the relay.
TEST(AccessibilityRelayTest, EachSocketOfTheAddressIsTriedInTurn) {
  testsupport::SessionBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not start here";
  sim::TemporaryFolders folders;
  const std::string missing = "unix:path=" + (folders.root() / "missing").string();
  leaveDeadSocket(folders.root() / "refusing");
  const std::string refusing = "unix:path=" + (folders.root() / "refusing").string();
  struct Case {
    const char* name;
    std::string address;
    std::string line;  // none: the greeting works
  };
  const Case cases[] = {
      {"a missing socket, then the bus", missing + ";" + bus.address(), ""},
      {"a socket nobody listens on, then the bus", refusing + ";" + bus.address(), ""},
      {"the bus, then a missing socket", bus.address() + ";" + missing, ""},
      {"no socket that takes the connection in", missing + ";" + refusing,
       "Accessibility: the accessibility bus cannot be reached (Connection refused), the connection waiting on it "
       "is closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    auto relay = AccessibilityRelay::start(c.address, folders.root(), lines.reporter());
    ASSERT_TRUE(relay);
    Greeted greeted = greet(relay->address());
    EXPECT_EQ(greeted.error.empty(), c.line.empty()) << greeted.error;
    EXPECT_EQ(lines.taken(), c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
  }
}

// The user's own uid as the EXTERNAL mechanism writes it: hex of its digits.
std::string externalIdentity() {
  std::string hex;
  for (char digit : std::to_string(geteuid())) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(digit));
    hex += pair;
  }
  return hex;
}

// Clients of this user that say nothing, or begin their greeting and leave
// it unfinished, hold a connection each only for the bound, so a client that
// comes while they fill the relay is let in once they are let go; the relay
// says when it is full.
TEST(AccessibilityRelayTest, ClientsThatLeaveTheirGreetingAreLetGoAndAFullRelaySaysSo) {
  testsupport::SessionBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not start here";
  constexpr double bound = 1.0;
  constexpr size_t slots = 64;
  auto holders = testsupport::leftGreetings();
  // The bus answers OK, and the client never says BEGIN.
  holders.push_back({"the whole AUTH line", std::string(1, '\0') + "AUTH EXTERNAL " + externalIdentity() + "\r\n"});
  for (const auto& holder : holders) {
    SCOPED_TRACE(holder.name);
    sim::TemporaryFolders folders;
    Lines lines;
    auto relay = AccessibilityRelay::start(bus.address(), folders.root(), lines.reporter(), bound);
    ASSERT_TRUE(relay);
    std::vector<Fd> held;
    for (size_t k = 0; k < slots; ++k) {
      held.push_back(testsupport::connectedClient(*BusSocket::of(relay->address()), holder.sent));
      ASSERT_GE(held.back().fd, 0) << k;
    }
    // A client that comes now waits in the relay's queue of connections.
    auto greeting = std::async(std::launch::async, [&] { return greet(relay->address()); });
    // The holders are let go within the bound, and it is let in.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (const auto& client : held) EXPECT_TRUE(closedByRelay(client, until));
    // Whatever is still held goes, so the waiting client gets in either way.
    held.clear();
    EXPECT_EQ(greeting.get().error, "");
    const auto said = lines.taken();
    const std::string full =
        "Accessibility: the accessibility relay holds 64 connections, the next ones wait until one of them closes";
    const std::string letGo =
        "Accessibility: a connection to the accessibility relay did not go on with its greeting within 1 s, it is "
        "closed";
    EXPECT_EQ(std::count(said.begin(), said.end(), full), 1);
    EXPECT_EQ(std::count(said.begin(), said.end(), letGo), static_cast<std::ptrdiff_t>(slots));
    EXPECT_EQ(said.size(), slots + 1);
  }
}

// The relay tells every line: how many of a flood are kept is the log's
// business, and a flood must not silence what comes after it.
TEST(AccessibilityRelayTest, EveryLineIsTold) {
  testsupport::SessionBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not start here";
  sim::TemporaryFolders folders;
  Lines lines;
  auto relay = AccessibilityRelay::start(bus.address(), folders.root(), lines.reporter());
  ASSERT_TRUE(relay);
  constexpr size_t flood = 30;
  for (size_t k = 0; k < flood; ++k) {
    Fd client = silentClient(relay->address());
    ASSERT_GE(client.fd, 0);
    ASSERT_EQ(send(client.fd, "x", 1, MSG_NOSIGNAL), 1);
    ASSERT_TRUE(closedByRelay(client)) << k;
  }
  const auto said = lines.taken();
  ASSERT_EQ(said.size(), flood);
  EXPECT_EQ(said.back(),
            "Accessibility: the program's connection to the accessibility bus sent the greeting does not start with "
            "the credentials byte, it is closed");
}

// Each start removes the folders that relays killed outright left, and
// nothing else: not a live relay's, not a folder that is not plainly one of
// ours, and never through a link.
TEST(AccessibilityRelayTest, FoldersLeftByKilledRelaysGoAndNoOtherOne) {
  testsupport::SessionBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not start here";
  sim::TemporaryFolders folders;
  const fs::path runtime = folders.root() / "runtime", elsewhere = folders.root() / "elsewhere";
  fs::create_directories(runtime);
  fs::create_directories(elsewhere / "vantrel-kesto-a11y-Dead02");
  leaveDeadSocket(elsewhere / "vantrel-kesto-a11y-Dead02" / "bus");
  leaveDeadSocket(elsewhere / "bus");
  Lines lines;
  // Another copy's relay, which runs.
  auto running = AccessibilityRelay::start(bus.address(), runtime, lines.reporter());
  ASSERT_TRUE(running);
  std::vector<Fd> held;  // what stands for a live program
  auto ours = [](const fs::path& folder, fs::perms mode = fs::perms::owner_all) {
    fs::create_directory(folder);
    fs::permissions(folder, mode);
  };
  auto killed = [&](const fs::path& folder) {
    ours(folder);
    leaveDeadSocket(folder / "bus");
  };
  struct Case {
    const char* name;
    const char* folder;
    bool removed;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"a killed relay's", "vantrel-kesto-a11y-Dead01", true, killed},
      {"an earlier copy's that still listens", "vantrel-kesto-a11y-Live01", false,
       [&](const fs::path& f) {
         ours(f);
         held.push_back(listeningAt(f / "bus"));
       }},
      {"a starting copy's, locked, whose socket does not listen yet", "vantrel-kesto-a11y-Lock01", false,
       [&](const fs::path& f) {
         killed(f);
         Fd lock(open(f.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
         ASSERT_EQ(flock(lock.fd, LOCK_EX | LOCK_NB), 0);
         held.push_back(std::move(lock));
       }},
      {"one others may enter", "vantrel-kesto-a11y-Mode01", false,
       [&](const fs::path& f) {
         ours(f, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
         leaveDeadSocket(f / "bus");
       }},
      {"one holding more than its socket", "vantrel-kesto-a11y-More01", false,
       [&](const fs::path& f) {
         killed(f);
         std::ofstream(f / "note") << "kept";
       }},
      {"one without a socket", "vantrel-kesto-a11y-None01", false, [&](const fs::path& f) { ours(f); }},
      {"one whose socket is a link", "vantrel-kesto-a11y-Link01", false,
       [&](const fs::path& f) {
         ours(f);
         fs::create_symlink(elsewhere / "bus", f / "bus");
       }},
      {"a link to a killed relay's folder", "vantrel-kesto-a11y-Link02", false,
       [&](const fs::path& f) { fs::create_directory_symlink(elsewhere / "vantrel-kesto-a11y-Dead02", f); }},
      {"a name one letter short", "vantrel-kesto-a11y-Dead0", false, killed},
      {"another program's name", "other-program-Dead01", false, killed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(runtime / c.folder);
  }
  // Another user's, where this test may give one away.
  const fs::path othersFolder = runtime / "vantrel-kesto-a11y-User01";
  killed(othersFolder);
  const bool givenAway = chown((othersFolder / "bus").c_str(), 65534, 65534) == 0 &&
                         chown(othersFolder.c_str(), 65534, 65534) == 0;
  auto relay = AccessibilityRelay::start(bus.address(), runtime, lines.reporter());
  ASSERT_TRUE(relay);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(fs::symlink_status(runtime / c.folder)), !c.removed);
  }
  if (givenAway) {
    EXPECT_TRUE(fs::exists(othersFolder / "bus")) << "another user's";
  }
  EXPECT_TRUE(fs::exists(elsewhere / "vantrel-kesto-a11y-Dead02" / "bus")) << "a link is never followed";
  EXPECT_EQ(greet(running->address()).error, "") << "the running copy's relay still works";
  EXPECT_TRUE(lines.taken().empty());
}

}  // namespace
}  // namespace vk::linux_backend
