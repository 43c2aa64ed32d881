#include <gtest/gtest.h>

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
  Subscription subscription = pasteboard->onFetch([&](int64_t changeCount) { fetched.push_back(changeCount); });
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

}  // namespace
}  // namespace vk::linux_backend
