#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/DesktopProgram.h"
#include "platform/DesktopTestSupport.h"
#include "platform/linux/BusSocket.h"
#include "platform/linux/DBusShortcuts.h"
#include "platform/sim/SimDesktop.h"

// Two starts of the real program on one home folder: the second copy would
// show a second icon, insert every dictation twice and save its own history
// over the first one's. Exactly one copy stays, whether the two start one
// after the other or at the same moment, with a session bus or without one.

namespace vk::testsupport {
namespace {

// One byte, with room for a descriptor beside it.
struct DescriptorMessage {
  DescriptorMessage() {
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
  }
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;
  char byte = 1;
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
};

// The application's name on the session bus, held by a connection whose
// process has ended: what the bus shows of a copy that has just quit, until
// it notices that copy's connection is gone. A child connects, asks for the
// name, hands its socket over and exits.
class NameOfAnEndedCopy {
 public:
  explicit NameOfAnEndedCopy(const std::string& busAddress) {
    const auto target = linux_backend::BusSocket::of(busAddress);
    if (!target) return;
    sockaddr_un where;
    const socklen_t length = target->address(where);
    // Made before the child exists: after the fork it only makes system calls.
    std::string uid;
    for (char digit : std::to_string(getuid())) uid += "3" + std::string(1, digit);
    const char* name = linux_backend::DBusShortcuts::serviceName;
    const dbus_uint32_t doNotQueue = DBUS_NAME_FLAG_DO_NOT_QUEUE;
    DBusMessage* request = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS,
                                                        "RequestName");
    dbus_message_append_args(request, DBUS_TYPE_STRING, &name, DBUS_TYPE_UINT32, &doNotQueue, DBUS_TYPE_INVALID);
    const std::string bytes =
        std::string(1, '\0') + "AUTH EXTERNAL " + uid + "\r\nBEGIN\r\n" +
        marshalled(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello"), 1) +
        marshalled(request, 2);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    const pid_t child = fork();
    if (child == 0) {
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&where), length) != 0 ||
          write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        _exit(1);
      DescriptorMessage handed;
      cmsghdr* c = CMSG_FIRSTHDR(&handed.message);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
      _exit(sendmsg(pair[1], &handed.message, 0) == 1 ? 0 : 1);
    }
    close(pair[1]);
    DescriptorMessage handed;
    if (child > 0 && recvmsg(pair[0], &handed.message, MSG_CMSG_CLOEXEC) == 1 && CMSG_FIRSTHDR(&handed.message))
      std::memcpy(&fd_, CMSG_DATA(CMSG_FIRSTHDR(&handed.message)), sizeof fd_);
    close(pair[0]);
    if (child > 0) waitpid(child, nullptr, 0);
  }
  ~NameOfAnEndedCopy() { letGo(); }
  NameOfAnEndedCopy(const NameOfAnEndedCopy&) = delete;
  NameOfAnEndedCopy& operator=(const NameOfAnEndedCopy&) = delete;

  bool holding() const { return fd_ >= 0; }
  // The bus notices: the name is free.
  void letGo() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool nameHasOwner(const std::string& busAddress, const char* name) {
  const Greeted greeted = greet(busAddress);
  return greeted.error.empty() && dbus_bus_name_has_owner(greeted.connection.get(), name, nullptr);
}

struct TwoStarts {
  const char* name;
  bool sessionBus;
  bool together;
};

class DesktopSingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VK_REQUIRE_TEST_DISPLAY();
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    // No sound server: the program says so and goes on.
    home = std::make_unique<ProgramHome>(folders.root(), bus.address(), "unix:" + (folders.root() / "no-pulse").string(),
                                         folders.root());
  }

  void startTwice(const TwoStarts& c, int round) {
    SCOPED_TRACE(std::string(c.name) + " #" + std::to_string(round));
    std::optional<ScopedVariable> noBus;
    if (!c.sessionBus) noBus.emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folders.root() / "no-bus").string());
    std::error_code error;
    fs::remove(home->logFile(), error);
    const fs::path outputs[] = {home->root / "first.out", home->root / "second.out"};
    std::unique_ptr<ChildProcess> copies[2];
    copies[0] = std::make_unique<ChildProcess>(std::vector<std::string>{VK_DICTATION_PROGRAM}, outputs[0]);
    if (!c.together) {
      ASSERT_TRUE(waitFor(30, [&] { return home->logged("App launched, accessibility="); })) << home->diagnostics();
    }
    copies[1] = std::make_unique<ChildProcess>(std::vector<std::string>{VK_DICTATION_PROGRAM}, outputs[1]);
    auto diagnostics = [&] {
      return home->diagnostics() + "\n--- first copy\n" + fileText(outputs[0]) + "\n--- second copy\n" +
             fileText(outputs[1]);
    };

    // One of them ends by itself, saying why, with status 0.
    std::optional<int> ended;
    ASSERT_TRUE(waitFor(30, [&] {
      for (int i = 0; i < 2 && !ended; ++i) {
        if (!copies[i]->running()) ended = i;
      }
      return ended.has_value();
    })) << "both copies run" << diagnostics();
    if (!c.together) {
      EXPECT_EQ(*ended, 1) << "the copy that came second ends";
    }
    const auto status = copies[*ended]->stop(0);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describeEnd(*status) << diagnostics();
    EXPECT_NE(fileText(outputs[*ended]).find("Vantrel Kesto: already running in this session"), std::string::npos)
        << diagnostics();

    // The other one launches, once, and runs on.
    ASSERT_TRUE(waitFor(30, [&] { return home->logged("App launched, accessibility="); })) << diagnostics();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(copies[1 - *ended]->running()) << diagnostics();
    EXPECT_EQ(occurrences(fileText(home->logFile()), "App launched, accessibility="), 1u) << diagnostics();
    const auto end = copies[1 - *ended]->stop(20);
    ASSERT_TRUE(end);
    EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 0) << describeEnd(*end) << diagnostics();
  }

  SessionBus bus;
  sim::TemporaryFolders folders;
  std::unique_ptr<ProgramHome> home;
};

TEST_F(DesktopSingleInstanceTest, ASecondCopyEndsAndTheFirstRunsOn) {
  const TwoStarts cases[] = {
      {"one after the other", true, false},
      {"at the same moment", true, true},
      {"one after the other, no session bus", false, false},
      {"at the same moment, no session bus", false, true},
  };
  // A race shows only now and then: the simultaneous starts run more than once.
  constexpr int rounds = 2;
  for (int round = 0; round < rounds; ++round) {
    for (const auto& c : cases) {
      if (round > 0 && !c.together) continue;
      startTwice(c, round);
      if (HasFatalFailure()) return;
    }
  }
}

// The user quits and starts the program again at once: the bus may still
// list the copy that ended as the name's owner for a moment. The new copy
// waits for the name rather than ending as if another copy ran.
TEST_F(DesktopSingleInstanceTest, ACopyStartedWhileTheBusStillListsOneThatEndedRuns) {
  NameOfAnEndedCopy ended(bus.address());
  ASSERT_TRUE(ended.holding());
  ASSERT_TRUE(waitFor(10, [&] { return nameHasOwner(bus.address(), linux_backend::DBusShortcuts::serviceName); }));
  const fs::path output = home->root / "copy.out";
  ChildProcess copy({VK_DICTATION_PROGRAM}, output);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ended.letGo();
  EXPECT_TRUE(waitFor(30, [&] { return home->logged("App launched, accessibility=") || !copy.running(); }));
  EXPECT_TRUE(copy.running()) << home->diagnostics() << "\n--- copy\n" << fileText(output);
  EXPECT_EQ(fileText(output).find("already running"), std::string::npos) << fileText(output);
  const auto end = copy.stop(20);
  ASSERT_TRUE(end);
  EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 0) << describeEnd(*end);
}

}  // namespace
}  // namespace vk::testsupport
