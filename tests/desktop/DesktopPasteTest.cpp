#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "insertion/SystemTextInserterBackend.h"
#include "insertion/TextInserter.h"
#include "DesktopProgram.h"
#include "platform/DesktopTestSupport.h"
#include "platform/linux/EwmhWorkspace.h"
#include "platform/linux/LinuxDesktop.h"
#include "platform/linux/QtMainQueue.h"
#include "platform/linux/QtPasteboard.h"
#include "platform/linux/X11Keys.h"
#include "platform/linux/XTestKeyboard.h"
#include "platform/sim/SimDesktop.h"

// The inserter on a real X server, pasting into a window of the test's own
// that is busy: it takes Ctrl+V at once but reads the clipboard a second later.

namespace vk::testsupport {
namespace {

using namespace linux_backend;

// The test's window is not asked about its controls: the paste is what is tested.
class NoAccessibility : public Accessibility {
 public:
  std::shared_ptr<AccessibilityElement> focusedElement(int32_t) override { return nullptr; }
  void findFocusedElement(int32_t, ElementAnswer answer) override { answer(nullptr); }
};

// What another program reads from the clipboard, read on a thread while the
// main thread keeps Qt's loop turning to answer.
std::optional<std::string> clipboardAsOtherProgram(const std::string& display) {
  auto reading = std::async(std::launch::async, [display] { return clipboardData(display, "UTF8_STRING"); });
  spinUntil(10.0, [&] { return reading.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  return reading.get();
}

TEST(DesktopPasteTest, ABusyTargetGetsTheDictationAndTheUserGetsTheirClipboardBack) {
  VK_REQUIRE_TEST_DISPLAY();
  const std::string display = *testDisplay();
  guiApplication();
  sim::TemporaryFolders home;
  const fs::path field = home.root() / "field.txt";
  const fs::path runtime = home.root() / "runtime";
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  ScopedVariable runtimeFolder("XDG_RUNTIME_DIR", runtime.string());
  ScopedVariable platform("QT_QPA_PLATFORM", "xcb");
  auto x = X11Connection::open(display);
  ASSERT_TRUE(x);

  const std::string copiedBefore = "the user's old clipboard";
  ClipboardOwner userClipboard(display, {{"UTF8_STRING", copiedBefore}, {"text/plain;charset=utf-8", copiedBefore}});
  ASSERT_TRUE(userClipboard.owned());
  ChildProcess target({VK_TARGET_WINDOW_PROGRAM, "--paste-delay-ms", "1000", field.string()},
                      home.root() / "target-window.out");
  std::optional<Window> targetWindow;
  ASSERT_TRUE(waitFor(20, [&] { return (targetWindow = windowOf(*x, target.pid())).has_value(); }))
      << "the target window did not appear: " << fileText(home.root() / "target-window.out");
  ASSERT_TRUE(focusWindow(*x, *targetWindow));

  auto mainQueue = std::make_shared<QtMainQueue>();
  auto pasteboard = std::make_shared<QtPasteboard>();
  ASSERT_TRUE(spinUntil(5, [&] { return pasteboard->string() == copiedBefore; }));
  auto keyboard = XTestKeyboard::create(x, mainQueue, std::make_shared<SyntheticKeyLedger>());
  ASSERT_TRUE(keyboard) << "no XTest on the test display";
  auto clock = std::make_shared<SystemClock>();
  auto backend = std::make_shared<SystemTextInserterBackend>(SystemTextInserterServices{
      std::make_shared<EwmhWorkspace>(x), keyboard, pasteboard, std::make_shared<NoAccessibility>(),
      std::make_shared<MemoryDefaults>(), clock, mainQueue});
  auto inserter = TextInserter::create(backend, mainQueue, clock);

  inserter->captureTarget();
  ASSERT_EQ(inserter->targetPID(), target.pid());
  bool inserted = false;
  inserter->insert("dictated words", false, [&inserted] { inserted = true; });
  ASSERT_TRUE(spinUntil(5, [&] { return inserted; }));
  EXPECT_TRUE(spinUntil(10, [&] { return !fileText(field).empty(); })) << "nothing arrived in the field";
  EXPECT_EQ(fileText(field), "dictated words");
  // Back within the bound at the latest.
  std::optional<std::string> clipboardNow;
  for (int attempt = 0; attempt < 30 && clipboardNow != copiedBefore; ++attempt) {
    spinUntil(0.2, [] { return false; });
    clipboardNow = clipboardAsOtherProgram(display);
  }
  EXPECT_EQ(clipboardNow, copiedBefore);
}

}  // namespace
}  // namespace vk::testsupport
