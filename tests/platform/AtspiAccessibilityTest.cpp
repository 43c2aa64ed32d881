#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "DesktopTestSupport.h"
#include "platform/linux/AtspiAccessibility.h"

namespace vk::linux_backend {
namespace {

// Points the session bus at `address`, with no accessibility bus named apart.
struct SessionBusAddress {
  explicit SessionBusAddress(const std::string& address)
      : session("DBUS_SESSION_BUS_ADDRESS", address), accessibility("AT_SPI_BUS_ADDRESS", std::nullopt) {}
  testsupport::ScopedVariable session, accessibility;
};

// A desktop without an accessibility bus: every question is answered "none"
// instead of ending the program (libatspi aborts when used without a bus).
TEST(AtspiAccessibilityTest, NoAccessibilityBusMeansNoFocusedElement) {
  SessionBusAddress noBus("unix:path=/nonexistent/bus");
  AtspiAccessibility accessibility;
  EXPECT_EQ(accessibility.focusedElement(getpid()), nullptr);
  EXPECT_EQ(accessibility.focusedElement(-1), nullptr);
}

// With the bus there, applications that expose nothing give no element either.
TEST(AtspiAccessibilityTest, AnApplicationWithoutAccessibleControlsHasNoFocusedElement) {
  testsupport::SessionBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started here";
  SessionBusAddress session(bus.address());
  AtspiAccessibility accessibility;
  EXPECT_EQ(accessibility.focusedElement(getpid()), nullptr);
}

}  // namespace
}  // namespace vk::linux_backend
