#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DesktopProgram.h"
#include "insertion/SystemTextInserterBackend.h"
#include "insertion/TextInserter.h"
#include "platform/DesktopTestSupport.h"
#include "platform/linux/AccessibilityBus.h"
#include "platform/linux/AtspiAccessibility.h"
#include "platform/linux/LinuxDesktop.h"
#include "platform/linux/QtMainQueue.h"
#include "platform/sim/SimDesktop.h"

// The focused field of a Qt window read through AT-SPI as the inserter reads
// it before it deletes a typed draft back. Qt offers no search of its own for
// the focused control, and says the current tab is focused too: the read
// must still name the field the user is in, with its text and caret, within
// the inserter's bound.

namespace vk::testsupport {
namespace {

using namespace linux_backend;

struct FieldReadCase {
  const char* name;
  std::vector<std::string> options;
  // What the focused field holds; the caret is after it.
  std::string text;
};

// A private session bus with its accessibility bus, and the inserter's side
// of the desktop reading through AT-SPI, for the whole suite: AT-SPI is set
// up once per process.
struct ReadingDesk {
  ReadingDesk() {
    if (bus.address().empty() || !x) return;
    // The accessibility bus is up before a window asks for it: on a busy
    // machine its first start can take longer than Qt waits.
    accessibilityBus = AccessibilityBus::find(ProcessEnvironment(), x.get(), 30);
    if (!accessibilityBus.address) return;
    guiApplication();
    mainQueue = std::make_shared<QtMainQueue>();
    accessibility = std::make_shared<AtspiAccessibility>(mainQueue, true);
    auto clock = std::make_shared<SystemClock>();
    backend = std::make_shared<SystemTextInserterBackend>(SystemTextInserterServices{
        nullptr, nullptr, nullptr, accessibility, std::make_shared<MemoryDefaults>(), clock, mainQueue, nullptr});
    bound = TextInserter::create(backend, mainQueue, clock)->accessibilityTimeoutSeconds;
  }

  SessionBus bus;
  ScopedVariable session{"DBUS_SESSION_BUS_ADDRESS", bus.address()};
  ScopedVariable noBusAddress{"AT_SPI_BUS_ADDRESS", std::nullopt};
  ScopedVariable qtAccessibility{"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"};
  ScopedVariable platform{"QT_QPA_PLATFORM", "xcb"};
  std::shared_ptr<X11Connection> x = X11Connection::open(*testDisplay());
  AccessibilityBus accessibilityBus;
  std::shared_ptr<QtMainQueue> mainQueue;
  std::shared_ptr<AtspiAccessibility> accessibility;
  std::shared_ptr<SystemTextInserterBackend> backend;
  double bound = 0;
};

class DesktopFieldReadTest : public ::testing::TestWithParam<FieldReadCase> {
 protected:
  static void SetUpTestSuite() {
    if (testDisplay()) desk = new ReadingDesk;
  }
  static void TearDownTestSuite() {
    delete desk;
    desk = nullptr;
  }
  void SetUp() override {
    VK_REQUIRE_TEST_DISPLAY();
    ASSERT_FALSE(desk->bus.address().empty()) << "dbus-daemon did not start";
    ASSERT_TRUE(desk->x);
    ASSERT_TRUE(desk->backend) << "no accessibility bus: " << desk->accessibilityBus.failure;
  }

  static ReadingDesk* desk;
  sim::TemporaryFolders home;
};

ReadingDesk* DesktopFieldReadTest::desk = nullptr;

TEST_P(DesktopFieldReadTest, TheReadGivesTheFocusedFieldsTextAndCaretInTime) {
  std::vector<std::string> options = GetParam().options;
  options.insert(options.end(), {"--text", "hello there"});
  std::unique_ptr<ChildProcess> window;
  const auto shown =
      startTargetWindow(*desk->x, options, home.root() / "field.txt", home.root() / "window.out", window);
  ASSERT_TRUE(shown && focusWindow(*desk->x, *shown)) << fileText(home.root() / "window.out");

  // Qt puts the window on the accessibility bus a moment after it shows.
  // Answers are held by the callbacks: one may come after its wait ended.
  bool registered = false;
  for (int find = 0; find < 20 && !registered; ++find) {
    auto found = std::make_shared<std::optional<std::shared_ptr<AccessibilityElement>>>();
    desk->accessibility->findFocusedElement(window->pid(), [found](auto element) { *found = std::move(element); });
    registered = spinUntil(5, [&] { return found->has_value(); }) && **found;
    if (!registered) spinUntil(0.5, [] { return false; });
  }
  ASSERT_TRUE(registered) << "the window's controls never showed on the accessibility bus";

  // A read that a busy machine holds past the bound is asked again, as the
  // inserter does.
  std::shared_ptr<FocusedTextSnapshot> field;
  std::string named;
  for (int read = 0; read < 3 && !field; ++read) {
    auto reading = std::make_shared<std::optional<FocusedElementReading>>();
    desk->backend->readFocusedElement(window->pid(), desk->bound,
                                      [reading](FocusedElementReading answer) { *reading = answer; });
    ASSERT_TRUE(spinUntil(desk->bound + 5, [&] { return reading->has_value(); }));
    field = (*reading)->snapshot;
    named += " " + (*reading)->elementID.value_or("(none in time)");
  }
  ASSERT_TRUE(field) << "no read named a text field within " << desk->bound << " s; the reads named:" << named;
  EXPECT_EQ(field->text, GetParam().text);
  const auto caret = static_cast<int64_t>(GetParam().text.size());
  EXPECT_EQ(field->selectedRange, (SelectionRange{caret, 0}));
}

INSTANTIATE_TEST_SUITE_P(
    QtWindows, DesktopFieldReadTest,
    ::testing::Values(FieldReadCase{"AloneInItsWindow", {}, "hello there"},
                      // FeatherPad's shape: the current tab, which Qt calls
                      // focused, comes before the field in a search by levels.
                      FieldReadCase{"InAnEditorsTab", {"--editor"}, "hello there"},
                      // The focus below the field, which holds text too.
                      FieldReadCase{"InAnEditorsFindBar", {"--find", "needle"}, "needle"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vk::testsupport
