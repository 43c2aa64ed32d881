#include <X11/Xatom.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/DesktopTestSupport.h"
#include "platform/Environment.h"
#include "platform/linux/AccessibilityBus.h"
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

}  // namespace
}  // namespace vk::linux_backend
