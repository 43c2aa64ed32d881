#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "DesktopTestSupport.h"
#include "platform/linux/AtspiAccessibility.h"
#include "platform/linux/QtMainQueue.h"

namespace vk::linux_backend {
namespace {

// Points the session bus at `address`, with no accessibility bus named apart.
struct SessionBusAddress {
  explicit SessionBusAddress(const std::string& address)
      : session("DBUS_SESSION_BUS_ADDRESS", address), accessibility("AT_SPI_BUS_ADDRESS", std::nullopt) {}
  testsupport::ScopedVariable session, accessibility;
};

// The element found without waiting: asked, then the main loop turned until the
// answer comes (on the main thread, never before the question returns).
std::shared_ptr<AccessibilityElement> findWithoutWaiting(AtspiAccessibility& accessibility,
                                                         const std::shared_ptr<MainQueue>& queue, int32_t pid) {
  bool answered = false, onMain = false;
  std::shared_ptr<AccessibilityElement> found;
  accessibility.findFocusedElement(pid, [&](std::shared_ptr<AccessibilityElement> element) {
    answered = true;
    onMain = queue->isMainThread();
    found = std::move(element);
  });
  EXPECT_FALSE(answered);
  EXPECT_TRUE(testsupport::spinUntil(5, [&] { return answered; }));
  EXPECT_TRUE(onMain);
  return found;
}

// A desktop without an accessibility bus: every question is answered "none"
// instead of ending the program (libatspi aborts when used without a bus),
// whether AT-SPI finds that out itself or is never started.
TEST(AtspiAccessibilityTest, NoAccessibilityBusMeansNoFocusedElement) {
  SessionBusAddress noBus("unix:path=/nonexistent/bus");
  testsupport::guiApplication();
  auto queue = std::make_shared<QtMainQueue>();
  for (bool busAnswered : {true, false}) {
    SCOPED_TRACE(busAnswered);
    AtspiAccessibility accessibility{queue, busAnswered};
    EXPECT_EQ(accessibility.focusedElement(getpid()), nullptr);
    EXPECT_EQ(accessibility.focusedElement(-1), nullptr);
    EXPECT_EQ(findWithoutWaiting(accessibility, queue, getpid()), nullptr);
  }
}

// With the bus there, applications that expose nothing give no element either.
TEST(AtspiAccessibilityTest, AnApplicationWithoutAccessibleControlsHasNoFocusedElement) {
  testsupport::SessionBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started here";
  SessionBusAddress session(bus.address());
  testsupport::guiApplication();
  auto queue = std::make_shared<QtMainQueue>();
  AtspiAccessibility accessibility{queue, true};
  EXPECT_EQ(accessibility.focusedElement(getpid()), nullptr);
  EXPECT_EQ(findWithoutWaiting(accessibility, queue, getpid()), nullptr);
}

}  // namespace
}  // namespace vk::linux_backend
