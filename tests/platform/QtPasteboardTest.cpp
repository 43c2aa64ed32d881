#include <X11/Xatom.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QGuiApplication>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "DesktopTestSupport.h"
#include "platform/linux/QtPasteboard.h"
#include "platform/linux/X11Connection.h"

// The clipboard backend against another X client: a program of the test's own
// that owns the CLIPBOARD selection with several formats, and reads it back.

namespace vk::linux_backend {
namespace {

using Formats = std::map<std::string, std::string>;

// Another program on the display: owns the clipboard with some formats.
std::unique_ptr<testsupport::ClipboardOwner> otherOwner(const Formats& formats) {
  return std::make_unique<testsupport::ClipboardOwner>(*testsupport::testDisplay(), formats);
}

// What another program reads from the clipboard in a format, read on a thread
// while the main thread keeps Qt's loop turning to answer.
std::optional<std::string> readAsOtherProgram(const std::string& format) {
  auto reading = std::async(std::launch::async,
                            [format] { return testsupport::clipboardData(*testsupport::testDisplay(), format.c_str()); });
  testsupport::spinUntil(10.0, [&] { return reading.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  return reading.get();
}

class QtPasteboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VK_REQUIRE_TEST_DISPLAY();
    testsupport::guiApplication();
    pasteboard = std::make_unique<QtPasteboard>();
  }
  // Lets Qt take in whatever the X server has told it.
  void settle() { testsupport::spinUntil(0.2, [] { return false; }); }

  std::unique_ptr<QtPasteboard> pasteboard;
};

const Formats otherProgramsFormats = {
    {"text/plain;charset=utf-8", "caf\xc3\xa9 list"},
    {"text/html", "<b>caf\xc3\xa9</b> list"},
    {"image/png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
    {"application/x-vantrel-test", std::string("\0\1\2binary\xff", 10)},
};

TEST_F(QtPasteboardTest, AnotherProgramsFormatsAreSavedAndPutBackByteForByte) {
  int64_t before = pasteboard->changeCount();
  auto other = otherOwner(otherProgramsFormats);
  ASSERT_TRUE(testsupport::spinUntil(5.0, [&] { return pasteboard->changeCount() > before; }))
      << "another program's copy is a change";

  ASSERT_EQ(pasteboard->itemCount(), 1u);
  PasteboardItem saved;
  for (const auto& type : pasteboard->itemTypes(0)) {
    if (auto data = pasteboard->itemData(0, type)) saved[type] = *data;
  }
  for (const auto& [type, data] : otherProgramsFormats) EXPECT_EQ(saved[type], data) << type;

  int64_t counted = pasteboard->changeCount();
  pasteboard->setString("dictated words");
  settle();
  EXPECT_EQ(pasteboard->changeCount(), counted + 1) << "our write counts once";
  EXPECT_EQ(pasteboard->string(), "dictated words");
  other.reset();

  pasteboard->setItems({saved});
  settle();
  EXPECT_EQ(pasteboard->changeCount(), counted + 2);
  for (const auto& [type, data] : otherProgramsFormats) {
    EXPECT_EQ(readAsOtherProgram(type), data) << type;
  }
}

TEST_F(QtPasteboardTest, AnEmptyListOfItemsEmptiesTheClipboard) {
  pasteboard->setString("something");
  int64_t before = pasteboard->changeCount();
  pasteboard->setItems({});
  settle();
  EXPECT_EQ(pasteboard->changeCount(), before + 1);
  EXPECT_EQ(pasteboard->itemCount(), 0u);
  EXPECT_EQ(pasteboard->string(), std::nullopt);
  EXPECT_EQ(readAsOtherProgram("UTF8_STRING"), std::nullopt);
}

TEST_F(QtPasteboardTest, PlainTextReachesOtherProgramsAsUtf8) {
  pasteboard->setString("gr\xc3\xbc\xc3\x9f dich \xf0\x9f\x91\x8b");
  EXPECT_EQ(readAsOtherProgram("UTF8_STRING"), "gr\xc3\xbc\xc3\x9f dich \xf0\x9f\x91\x8b");
}

// Another program fetching what we wrote is announced with the change it
// fetched, once its request has been answered; our own reads are no fetch, and
// neither is another program's copy.
TEST_F(QtPasteboardTest, AFetchOfOurContentsByAnotherProgramIsAnnounced) {
  std::vector<int64_t> fetched;
  Subscription subscription =
      pasteboard->onFetch([&](const PasteboardFetch& fetch) { fetched.push_back(fetch.changeCount); });
  pasteboard->setString("dictated words");
  const int64_t ours = pasteboard->changeCount();
  EXPECT_EQ(pasteboard->string(), "dictated words");
  for (const auto& type : pasteboard->itemTypes(0)) (void)pasteboard->itemData(0, type);
  settle();
  EXPECT_TRUE(fetched.empty()) << "our own reads";

  EXPECT_EQ(readAsOtherProgram("UTF8_STRING"), "dictated words");
  settle();
  ASSERT_FALSE(fetched.empty());
  EXPECT_EQ(fetched.back(), ours);

  fetched.clear();
  pasteboard->setItems({{{"text/plain;charset=utf-8", "put back"}}});
  EXPECT_EQ(readAsOtherProgram("text/plain;charset=utf-8"), "put back");
  settle();
  ASSERT_FALSE(fetched.empty());
  EXPECT_EQ(fetched.back(), ours + 1);

  fetched.clear();
  auto other = otherOwner({{"UTF8_STRING", "theirs"}});
  ASSERT_TRUE(testsupport::spinUntil(5.0, [&] { return pasteboard->changeCount() > ours + 1; }));
  EXPECT_EQ(readAsOtherProgram("UTF8_STRING"), "theirs");
  settle();
  EXPECT_TRUE(fetched.empty()) << "another program's contents";

  subscription.cancel();
  pasteboard->setString("no one listens");
  EXPECT_EQ(readAsOtherProgram("UTF8_STRING"), "no one listens");
  settle();
  EXPECT_TRUE(fetched.empty());
}

// Another program copies while Qt still owns the clipboard and before Qt has
// taken in the X server's word of it: a read gives that program's copy, not
// our own old contents, and our next write still lands (the server refuses a
// write stamped with a time before the other program's copy).
TEST_F(QtPasteboardTest, ACopyQtHasNotTakenInYetIsReadAndWrittenOver) {
  for (const bool readFirst : {true, false}) {
    SCOPED_TRACE(readFirst ? "read, then written" : "written at once");
    pasteboard->setString("ours from before");
    settle();
    // The server's clock counts milliseconds: the copy comes later than any
    // event Qt has seen.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto other = otherOwner({{"UTF8_STRING", "theirs"}, {"text/plain;charset=utf-8", "theirs"}});
    if (readFirst) {
      EXPECT_EQ(pasteboard->string(), "theirs");
    }
    pasteboard->setString("dictated words");
    EXPECT_EQ(readAsOtherProgram("UTF8_STRING"), "dictated words");
    EXPECT_EQ(pasteboard->string(), "dictated words");
  }
}

// What a program asks for on a connection of its own, read on a thread
// while the main thread keeps Qt's loop turning to answer.
std::optional<std::string> readAs(X11Connection& program, const char* format) {
  auto reading = std::async(std::launch::async, [&program, format] { return testsupport::clipboardData(program, format); });
  testsupport::spinUntil(10.0, [&] { return reading.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  return reading.get();
}

// A fetch names the window that asked, which tells the application it came
// from (its client, or its process where its window says); an application
// whose fetches are refused gets nothing until the refusal ends, the others
// go on being served.
TEST_F(QtPasteboardTest, AFetchTellsWhoAskedAndARefusedApplicationGetsNothing) {
  auto paster = X11Connection::open(*testsupport::testDisplay()), other = X11Connection::open(*testsupport::testDisplay());
  ASSERT_TRUE(paster && other);
  const Window pasterWindow = XCreateSimpleWindow(paster->display(), paster->root(), 0, 0, 1, 1, 0, 0, 0);
  const Window otherWindow = XCreateSimpleWindow(other->display(), other->root(), 0, 0, 1, 1, 0, 0, 0);
  const long ownPID = getpid();
  XChangeProperty(other->display(), otherWindow, other->atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&ownPID), 1);
  XSync(paster->display(), x11::no);
  XSync(other->display(), x11::no);

  std::vector<PasteboardFetch> fetches;
  Subscription subscription = pasteboard->onFetch([&](const PasteboardFetch& fetch) { fetches.push_back(fetch); });
  ASSERT_TRUE(pasteboard->setString("dictated words"));
  EXPECT_EQ(readAs(*paster, "UTF8_STRING"), "dictated words");
  settle();
  ASSERT_FALSE(fetches.empty());
  const PasteboardRequestor asked = fetches.back().requestor;
  ASSERT_TRUE(asked.window);
  EXPECT_TRUE(pasteboard->belongsTo(asked, pasterWindow, std::nullopt)) << "a window of the same client";
  EXPECT_FALSE(pasteboard->belongsTo(asked, otherWindow, std::nullopt)) << "another client's window";
  EXPECT_TRUE(pasteboard->belongsTo({otherWindow, std::nullopt}, pasterWindow, static_cast<int32_t>(ownPID)))
      << "another connection of the same process";
  EXPECT_FALSE(pasteboard->belongsTo({otherWindow, std::nullopt}, pasterWindow, static_cast<int32_t>(ownPID) + 1));
  EXPECT_TRUE(pasteboard->belongsTo({}, otherWindow, std::nullopt)) << "an unknown requestor cannot be told apart";

  {
    Subscription refused = pasteboard->refuseFetches(pasterWindow, std::nullopt);
    fetches.clear();
    EXPECT_EQ(readAs(*paster, "UTF8_STRING"), std::nullopt);
    EXPECT_EQ(readAs(*paster, "TARGETS"), std::nullopt);
    settle();
    EXPECT_TRUE(fetches.empty()) << "a refused request is no fetch";
    EXPECT_EQ(readAs(*other, "UTF8_STRING"), "dictated words");
  }
  EXPECT_EQ(readAs(*paster, "UTF8_STRING"), "dictated words") << "served again once the refusal ended";
  {
    // Its window gone, the client's number may go to the next program that connects.
    Subscription refused = pasteboard->refuseFetches(pasterWindow, std::nullopt);
    XDestroyWindow(paster->display(), pasterWindow);
    XSync(paster->display(), x11::no);
    EXPECT_EQ(readAs(*paster, "UTF8_STRING"), "dictated words") << "refused for a window that is gone";
  }
  XDestroyWindow(other->display(), otherWindow);
  XSync(paster->display(), x11::no);
  XSync(other->display(), x11::no);
}

// At the end what we own goes to the desktop's clipboard manager, where one
// runs; nothing is handed over while another program owns the clipboard.
TEST_F(QtPasteboardTest, WhatWeOwnAtTheEndGoesToTheClipboardManager) {
  using HandOver = QtPasteboard::HandOver;
  ASSERT_TRUE(pasteboard->setString("the user's copy"));
  EXPECT_EQ(pasteboard->handOverToClipboardManager(1.0), HandOver::noManager);

  testsupport::ClipboardKeeper manager(*testsupport::testDisplay(), true);
  ASSERT_TRUE(manager.running()) << "no XFixes on the test display";
  EXPECT_EQ(pasteboard->handOverToClipboardManager(QtPasteboard::handOverSeconds), HandOver::taken);
  EXPECT_EQ(manager.handOvers(), 1);

  auto other = otherOwner({{"UTF8_STRING", "theirs"}});
  ASSERT_TRUE(testsupport::spinUntil(5.0, [&] { return pasteboard->string() == "theirs"; }));
  EXPECT_EQ(pasteboard->handOverToClipboardManager(1.0), HandOver::nothingOwned);
  EXPECT_EQ(manager.handOvers(), 1);
}

}  // namespace
}  // namespace vk::linux_backend
