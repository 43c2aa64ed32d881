#include <gtest/gtest.h>
#include <poll.h>

#include <QGuiApplication>
#include <atomic>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "DesktopTestSupport.h"
#include "platform/linux/QtPasteboard.h"
#include "platform/linux/X11Connection.h"

// The clipboard backend against another X client: a program of the test's own
// that owns the CLIPBOARD selection with several formats, and reads it back.

namespace vk::linux_backend {
namespace {

using Formats = std::map<std::string, std::string>;

// Another program on the display: owns the clipboard with `formats` and
// serves requests for them on its own thread until it is destroyed.
class OtherOwner {
 public:
  explicit OtherOwner(Formats formats)
      : x_(X11Connection::open(*testsupport::testDisplay())), formats_(std::move(formats)) {
    Display* d = x_->display();
    window_ = XCreateSimpleWindow(d, x_->root(), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(d, x_->atom("CLIPBOARD"), window_, CurrentTime);
    XSync(d, x11::no);
    serving_ = std::make_unique<testsupport::XEventThread>(d, [this](XEvent& event) {
      if (event.type == SelectionRequest) answer(event.xselectionrequest);
    });
  }
  ~OtherOwner() {
    serving_.reset();
    XDestroyWindow(x_->display(), window_);
    XSync(x_->display(), x11::no);
  }

 private:
  void answer(const XSelectionRequestEvent& request) {
    Display* d = x_->display();
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.time = request.time;
    reply.xselection.property = request.property;
    if (request.target == x_->atom("TARGETS")) {
      std::vector<Atom> targets{x_->atom("TARGETS")};
      for (const auto& [name, data] : formats_) targets.push_back(x_->atom(name.c_str()));
      XChangeProperty(d, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(targets.data()), static_cast<int>(targets.size()));
    } else {
      char* name = XGetAtomName(d, request.target);
      auto found = formats_.find(name ? name : "");
      if (name) XFree(name);
      if (found == formats_.end()) {
        reply.xselection.property = x11::noResource;
      } else {
        XChangeProperty(d, request.requestor, request.property, request.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(found->second.data()),
                        static_cast<int>(found->second.size()));
      }
    }
    XSendEvent(d, request.requestor, x11::no, 0, &reply);
    XFlush(d);
  }

  std::shared_ptr<X11Connection> x_;
  Formats formats_;
  Window window_ = 0;
  std::unique_ptr<testsupport::XEventThread> serving_;
};

// What another program reads from the clipboard in a format, read on a thread
// while the main thread keeps Qt's loop turning to answer.
std::optional<std::string> readAsOtherProgram(const std::string& format) {
  auto reading = std::async(std::launch::async, [format]() -> std::optional<std::string> {
    auto x = X11Connection::open(*testsupport::testDisplay());
    Display* d = x->display();
    Window window = XCreateSimpleWindow(d, x->root(), 0, 0, 1, 1, 0, 0, 0);
    Atom property = x->atom("VK_TEST_READ");
    XConvertSelection(d, x->atom("CLIPBOARD"), x->atom(format.c_str()), property, window, CurrentTime);
    XFlush(d);
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    for (int waited = 0; waited < 500; ++waited) {
      while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        if (event.type != SelectionNotify) continue;
        if (event.xselection.property == x11::noResource) return std::nullopt;
        return x->bytesProperty(window, property);
      }
      poll(&fd, 1, 10);
    }
    return std::nullopt;
  });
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
  auto other = std::make_unique<OtherOwner>(otherProgramsFormats);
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

}  // namespace
}  // namespace vk::linux_backend
