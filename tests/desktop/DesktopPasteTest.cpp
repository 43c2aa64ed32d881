#include <X11/Xatom.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// The inserter on a real X server, pasting into a window of the test's own:
// one that is slow or busy (it reads the clipboard seconds after Ctrl+V),
// and one the user holds a modifier over.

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

// The inserter of the program with its XTest keyboard and the clipboard, in
// this process, and a window of the test's own to insert into, in front; the
// user's clipboard holds `copiedBefore`.
class DesktopPasteTest : public ::testing::Test {
 protected:
  static constexpr const char* copiedBefore = "the user's old clipboard";

  void SetUp() override {
    VK_REQUIRE_TEST_DISPLAY();
    display = *testDisplay();
    guiApplication();
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    x = X11Connection::open(display);
    ASSERT_TRUE(x);
    userClipboard = std::make_unique<ClipboardOwner>(
        display, std::map<std::string, std::string>{{"UTF8_STRING", copiedBefore},
                                                    {"text/plain;charset=utf-8", copiedBefore}});
    ASSERT_TRUE(userClipboard->owned());
    mainQueue = std::make_shared<QtMainQueue>();
    pasteboard = std::make_shared<QtPasteboard>();
    ASSERT_TRUE(spinUntil(5, [&] { return pasteboard->string() == copiedBefore; }));
    auto keyboard = XTestKeyboard::create(x, mainQueue, std::make_shared<SyntheticKeyLedger>());
    ASSERT_TRUE(keyboard) << "no XTest on the test display";
    auto clock = std::make_shared<SystemClock>();
    auto backend = std::make_shared<SystemTextInserterBackend>(SystemTextInserterServices{
        std::make_shared<EwmhWorkspace>(x), keyboard, pasteboard, std::make_shared<NoAccessibility>(),
        std::make_shared<MemoryDefaults>(), clock, mainQueue, nullptr});
    inserter = TextInserter::create(backend, mainQueue, clock);
  }

  // The test's window, started with `options` and given the focus.
  void showTarget(const std::vector<std::string>& options) { showWindow(options, field, target); }
  // A window of the test's in a program of its own, which writes what its
  // field holds to `file`, started with `options`, given the focus and
  // captured as the target.
  void showWindow(const std::vector<std::string>& options, const fs::path& file, std::unique_ptr<ChildProcess>& program) {
    const fs::path output = home.root() / (file.stem().string() + "-window.out");
    const auto window = startTargetWindow(*x, options, file, output, program);
    ASSERT_TRUE(window) << "the window did not appear: " << fileText(output);
    ASSERT_TRUE(focusWindow(*x, *window));
    inserter->captureTarget();
    ASSERT_EQ(inserter->targetPID(), program->pid());
  }

  // The clipboard as another program reads it, once it is `expected` (back
  // within the restore's bound at the latest) or after the bound.
  std::optional<std::string> clipboardOnceItIs(const std::string& expected) {
    std::optional<std::string> now;
    for (int attempt = 0; attempt < 30 && now != expected; ++attempt) {
      spinUntil(0.2, [] { return false; });
      now = clipboardAsOtherProgram(display);
    }
    return now;
  }

  // A modifier locked on the server stands for a key the user holds on a
  // physical keyboard, which no XTest key can lift.
  void lockMod1(bool locked) {
    XkbLockModifiers(x->display(), XkbUseCoreKbd, Mod1Mask, locked ? Mod1Mask : 0);
    XSync(x->display(), x11::no);
  }
  // "dictated words", then "thanks" once the first is done; true once both are.
  bool insertTwoInARow() {
    bool inserted = false;
    inserter->insert("dictated words", false,
                     [&] { inserter->insert("thanks", false, [&inserted] { inserted = true; }); });
    return spinUntil(inserter->previousPasteWaitSeconds + 5, [&] { return inserted; });
  }
  // What the inserter tells the user from now on goes into `notices`.
  void recordNotices() {
    notices.clear();
    inserter->setOnNotice([this](const std::string& notice) { notices.push_back(notice); });
  }

  std::string display;
  sim::TemporaryFolders home;
  const fs::path field = home.root() / "field.txt";
  const fs::path runtime = home.root() / "runtime";
  ScopedVariable runtimeFolder{"XDG_RUNTIME_DIR", runtime.string()};
  ScopedVariable platform{"QT_QPA_PLATFORM", "xcb"};
  std::shared_ptr<X11Connection> x;
  std::unique_ptr<ClipboardOwner> userClipboard;
  std::shared_ptr<QtMainQueue> mainQueue;
  std::shared_ptr<QtPasteboard> pasteboard;
  std::shared_ptr<TextInserter> inserter;
  std::unique_ptr<ChildProcess> target;
  std::vector<std::string> notices;
};

// A slow or remote window reads the clipboard a while after Ctrl+V, or a busy
// one gets to the key late: it gets the dictation however late it comes
// (well within the bound), never the user's copy, which everybody else gets
// meanwhile.
TEST_F(DesktopPasteTest, ALateTargetGetsTheDictationWhileEverybodyElseGetsTheUsersCopy) {
  const std::vector<std::string> windows[] = {
      {"--paste-delay-ms", "1000"}, {"--paste-delay-ms", "6500"}, {"--busy-paste-ms", "3000"}};
  for (const auto& options : windows) {
    SCOPED_TRACE(options[0] + " " + options[1]);
    fs::remove(field);
    showTarget(options);
    recordNotices();
    bool inserted = false;
    inserter->insert("dictated words", false, [&inserted] { inserted = true; });
    ASSERT_TRUE(spinUntil(5, [&] { return inserted; }));
    EXPECT_EQ(clipboardAsOtherProgram(display), copiedBefore);
    EXPECT_TRUE(spinUntil(20, [&] { return !fileText(field).empty(); })) << "nothing arrived in the field";
    EXPECT_EQ(fileText(field), "dictated words");
    EXPECT_EQ(clipboardAsOtherProgram(display), copiedBefore);
    EXPECT_TRUE(notices.empty());
    target.reset();
  }
}

// The next dictation's paste comes while the window has not read the first
// one from the clipboard yet: each goes in once, in order, and the user's
// clipboard into neither.
TEST_F(DesktopPasteTest, TwoDictationsInARowIntoABusyTargetGoInOnceEach) {
  for (const char* busy : {"1000", "6000"}) {
    SCOPED_TRACE(std::string("busy for ") + busy + " ms at each Ctrl+V");
    fs::remove(field);
    showTarget({"--busy-paste-ms", busy});
    recordNotices();
    ASSERT_TRUE(insertTwoInARow());
    EXPECT_TRUE(spinUntil(20, [&] { return fileText(field) == "dictated words thanks"; }))
        << "the field holds: " << fileText(field);
    EXPECT_EQ(clipboardAsOtherProgram(display), copiedBefore);
    EXPECT_TRUE(notices.empty());
    target.reset();
  }
}

// Another program copies after the dictation was written to the clipboard,
// before the busy window fetched it: that window gets the other program's
// copy, or, where our write is refused or copied over before the key press,
// no Ctrl+V is sent at all. Either way the user is told that the dictation
// was not pasted, and the other program's copy stays on the clipboard.
TEST_F(DesktopPasteTest, AnotherProgramsCopyDuringThePasteIsNeverPastedSilently) {
  const std::map<std::string, std::string> theirs = {{"UTF8_STRING", "theirs"},
                                                     {"text/plain;charset=utf-8", "theirs"}};
  for (const bool keepsCopying : {false, true}) {
    SCOPED_TRACE(keepsCopying ? "a program that copies again each time it loses the clipboard"
                              : "a program that copies once");
    fs::remove(field);
    showTarget({"--paste-delay-ms", "2000"});
    recordNotices();
    std::unique_ptr<ClipboardOwner> other;
    if (keepsCopying) other = std::make_unique<ClipboardOwner>(display, theirs, true);
    bool inserted = false;
    inserter->insert("dictated words", false, [&inserted] { inserted = true; });
    ASSERT_TRUE(spinUntil(5, [&] { return inserted; }));
    if (!keepsCopying) {
      spinUntil(0.5, [] { return false; });
      other = std::make_unique<ClipboardOwner>(display, theirs);
    }
    EXPECT_TRUE(spinUntil(10, [&] { return !notices.empty(); })) << "the user was not told";
    EXPECT_EQ(notices, std::vector<std::string>{TextInserter::notFetchedNotice});
    // The window's paste, when one was sent, has come by now.
    spinUntil(3, [] { return false; });
    const std::string got = fileText(field);
    EXPECT_TRUE(got.empty() || got == "theirs") << "the field holds: " << got;
    EXPECT_EQ(clipboardAsOtherProgram(display), "theirs");
    other.reset();
    target.reset();
  }
}

// A modifier locked on the server stands for a key the user holds on a
// physical keyboard (the trigger pressed again for the next dictation), which
// no XTest key can lift: the paste waits for it to go, then goes in with the
// user's clipboard given back. Held past the bound, the dictation stays on the
// clipboard and the user is told.
TEST_F(DesktopPasteTest, APasteWaitsForAModifierTheUserHolds) {
  for (const bool letGo : {true, false}) {
    SCOPED_TRACE(letGo ? "let go after a second" : "held past the bound");
    fs::remove(field);
    showTarget({});
    recordNotices();
    lockMod1(true);
    bool inserted = false;
    inserter->insert("dictated words", false, [&inserted] { inserted = true; });
    spinUntil(1, [] { return false; });
    EXPECT_FALSE(inserted);
    if (letGo) lockMod1(false);
    ASSERT_TRUE(spinUntil(inserter->heldModifierWaitSeconds + 2, [&] { return inserted; }));
    lockMod1(false);
    if (letGo) {
      EXPECT_TRUE(spinUntil(10, [&] { return fileText(field) == "dictated words"; }))
          << "the field holds: " << fileText(field);
      EXPECT_EQ(clipboardOnceItIs(copiedBefore), copiedBefore);
      EXPECT_TRUE(notices.empty());
    } else {
      spinUntil(1, [] { return false; });
      EXPECT_EQ(fileText(field), "");
      EXPECT_EQ(clipboardAsOtherProgram(display), "dictated words") << "the dictation is on the clipboard";
      // Told where the user's copied text went, and told again once let go.
      EXPECT_EQ(notices, std::vector<std::string>(2, TextInserter::notPastedOverCopiedNotice));
    }
    target.reset();
  }
}

// The key held is the trigger pressed again for the next dictation, which
// begins in the same window while the first text's keys wait: they go on
// waiting for as long as that dictation is held, past the bound, and the
// first text goes in once the key is let go.
TEST_F(DesktopPasteTest, AKeyHeldForTheNextDictationHoldsTheFirstTextBackWithoutLosingIt) {
  showTarget({});
  recordNotices();
  lockMod1(true);
  bool inserted = false;
  inserter->insert("the meeting starts at nine", false, [&inserted] { inserted = true; });
  spinUntil(0.2, [] { return false; });
  // The next dictation starts and captures the same window.
  bool dictating = false;
  inserter->setDictationUnderWay([&dictating] { return dictating; });
  inserter->captureTarget();
  dictating = true;
  ASSERT_EQ(inserter->targetPID(), target->pid());
  spinUntil(inserter->heldModifierWaitSeconds + 1, [&] { return inserted; });
  EXPECT_FALSE(inserted);
  EXPECT_EQ(fileText(field), "");
  lockMod1(false);
  dictating = false;
  ASSERT_TRUE(spinUntil(5, [&] { return inserted; }));
  EXPECT_FALSE(inserter->lastInsertStopped());
  EXPECT_TRUE(spinUntil(10, [&] { return fileText(field) == "the meeting starts at nine"; }))
      << "the field holds: " << fileText(field);
  EXPECT_EQ(clipboardOnceItIs(copiedBefore), copiedBefore);
  EXPECT_TRUE(notices.empty());
}

// The next dictation is for another window while the previous paste still
// waits for a window that never fetches it (the focus was on a button), or
// fetches it late: it goes in at once. The late window still gets its own
// dictation; neither gets the other's or the user's copy.
TEST_F(DesktopPasteTest, ADictationForAnotherWindowDoesNotWaitForAPasteNobodyFetched) {
  const fs::path firstField = home.root() / "first.txt", secondField = home.root() / "second.txt";
  const std::vector<std::string> firstWindows[] = {{"--no-paste"}, {"--paste-delay-ms", "3000"}};
  for (const auto& options : firstWindows) {
    const bool fetches = options.size() > 1;
    SCOPED_TRACE(fetches ? "the first window fetches late" : "the first window never fetches");
    fs::remove(firstField);
    fs::remove(secondField);
    std::unique_ptr<ChildProcess> first, second;
    showWindow(options, firstField, first);
    recordNotices();
    bool inserted = false;
    inserter->insert("the meeting starts at nine", false, [&inserted] { inserted = true; });
    ASSERT_TRUE(spinUntil(5, [&] { return inserted; }));
    showWindow({}, secondField, second);
    inserted = false;
    inserter->insert("we can review the budget", false, [&inserted] { inserted = true; });
    // Well inside the first paste's bound, which the text waited for before.
    ASSERT_TRUE(spinUntil(10, [&] { return inserted; })) << "the dictation waited for the other window's paste";
    EXPECT_TRUE(spinUntil(10, [&] { return fileText(secondField) == "we can review the budget"; }))
        << "the second window holds: " << fileText(secondField);
    // The late window's Ctrl+V comes due meanwhile.
    spinUntil(4, [] { return false; });
    EXPECT_EQ(fileText(firstField), fetches ? "the meeting starts at nine" : "");
    EXPECT_EQ(fileText(secondField), "we can review the budget");
    EXPECT_EQ(clipboardAsOtherProgram(display), copiedBefore);
    EXPECT_TRUE(notices.empty()) << "told before the first paste's bound";
  }
}

// A window manager that says which window is in front and never brings
// another one forward, as one that keeps the user's window in front does;
// gone with the object.
class UnwillingWindowManager {
 public:
  explicit UnwillingWindowManager(X11Connection& x)
      : x_(x), check_(XCreateSimpleWindow(x.display(), x.root(), 0, 0, 1, 1, 0, 0, 0)) {
    setWindow(check_, "_NET_SUPPORTING_WM_CHECK", check_);
    setWindow(x.root(), "_NET_SUPPORTING_WM_CHECK", check_);
    XSync(x.display(), x11::no);
  }
  ~UnwillingWindowManager() {
    XDeleteProperty(x_.display(), x_.root(), x_.atom("_NET_SUPPORTING_WM_CHECK"));
    XDeleteProperty(x_.display(), x_.root(), x_.atom("_NET_ACTIVE_WINDOW"));
    XDestroyWindow(x_.display(), check_);
    XSync(x_.display(), x11::no);
  }
  UnwillingWindowManager(const UnwillingWindowManager&) = delete;
  UnwillingWindowManager& operator=(const UnwillingWindowManager&) = delete;

  // The user's own choice: `window` has the focus and is the active one.
  bool bringToFront(Window window) {
    setWindow(x_.root(), "_NET_ACTIVE_WINDOW", window);
    return focusWindow(x_, window);
  }

 private:
  void setWindow(Window on, const char* property, Window value) {
    const long id = static_cast<long>(value);
    XChangeProperty(x_.display(), on, x_.atom(property), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&id), 1);
  }

  X11Connection& x_;
  const Window check_;
};

// The dictation's window does not come back to the front (the window manager
// keeps the one the user went to there): none of its text goes into the
// window in front; the user's clipboard comes back and they are told.
TEST_F(DesktopPasteTest, ADictationNeverGoesIntoTheWindowInFrontInsteadOfItsOwn) {
  const fs::path ownField = home.root() / "own.txt", otherField = home.root() / "other.txt";
  std::unique_ptr<ChildProcess> own, other;
  showWindow({}, otherField, other);
  showWindow({}, ownField, own);
  const auto ownWindow = windowOf(*x, own->pid()), otherWindow = windowOf(*x, other->pid());
  ASSERT_TRUE(ownWindow && otherWindow);
  UnwillingWindowManager windowManager(*x);
  ASSERT_TRUE(windowManager.bringToFront(*ownWindow));
  inserter->captureTarget();
  ASSERT_EQ(inserter->targetPID(), own->pid());
  ASSERT_TRUE(windowManager.bringToFront(*otherWindow));
  recordNotices();
  bool inserted = false;
  inserter->insert("dictated words", false, [&inserted] { inserted = true; });
  ASSERT_TRUE(spinUntil(inserter->targetFrontWaitSeconds + 5, [&] { return inserted; }));
  spinUntil(1, [] { return false; });
  EXPECT_EQ(fileText(otherField), "") << "the text went into the window in front";
  EXPECT_EQ(fileText(ownField), "");
  EXPECT_EQ(clipboardOnceItIs(copiedBefore), copiedBefore);
  EXPECT_EQ(notices, std::vector<std::string>{TextInserter::notInsertedNotice});
}

// A clipboard history reads every new clipboard the moment it is there, as
// desktop clipboard keepers do: it never gets a dictation, and a window
// fetching its paste seconds later still gets it, twice in a row, never the
// user's copy.
TEST_F(DesktopPasteTest, AClipboardHistoryReadingEveryCopyNeitherSeesNorTakesADictation) {
  ClipboardKeeper history(display, false);
  ASSERT_TRUE(history.running()) << "no XFixes on the test display";
  showTarget({"--busy-paste-ms", "3000"});
  recordNotices();
  ASSERT_TRUE(insertTwoInARow());
  EXPECT_TRUE(spinUntil(20, [&] { return fileText(field) == "dictated words thanks"; }))
      << "the field holds: " << fileText(field);
  EXPECT_EQ(clipboardAsOtherProgram(display), copiedBefore);
  const auto read = history.reads();
  EXPECT_FALSE(read.empty()) << "the history never read the clipboard";
  for (const auto& text : read) EXPECT_EQ(text, copiedBefore);
  EXPECT_TRUE(notices.empty());
}

}  // namespace
}  // namespace vk::testsupport
