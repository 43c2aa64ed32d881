#include <X11/Xatom.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <algorithm>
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

extern char** environ;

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

// The formats a program is offered, asked as `readAs` asks.
std::optional<std::vector<std::string>> formatsAs(X11Connection& program) {
  auto reading = std::async(std::launch::async, [&program] { return testsupport::clipboardFormats(program); });
  testsupport::spinUntil(10.0, [&] { return reading.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  return reading.get();
}

// A window of a client of the test's own, on the test display.
Window windowOf(X11Connection& x) {
  const Window window = XCreateSimpleWindow(x.display(), x.root(), 0, 0, 1, 1, 0, 0, 0);
  XSync(x.display(), x11::no);
  return window;
}

// The requests the answer takes get its text, in every plain-text format and
// no other; everybody else, and everybody once the handle is gone, gets the
// contents. The answer is told who asked, for what, and the request's stamp.
TEST_F(QtPasteboardTest, TheAnswerGivesItsTextToTheRequestsItTakes) {
  auto paster = X11Connection::open(*testsupport::testDisplay()), other = X11Connection::open(*testsupport::testDisplay());
  ASSERT_TRUE(paster && other);
  const Window pasterWindow = windowOf(*paster);
  ASSERT_TRUE(pasteboard->setItems({{{"text/html", "<b>the user's copy</b>"}, {"text/plain", "the user's copy"}}}));
  std::string text = "dictated caf\xc3\xa9";
  std::vector<PasteboardRequest> asked;
  // The paster's client alone: both connections are of this process.
  const auto isPaster = [&](const PasteboardRequestor& requestor) {
    return pasteboard->belongsTo(requestor, pasterWindow, static_cast<int32_t>(getpid()) + 100000);
  };
  Subscription answering = pasteboard->answerRequests([&](const PasteboardRequest& request) {
    asked.push_back(request);
    return isPaster(request.requestor) ? std::optional(text) : std::nullopt;
  });

  using Kind = PasteboardRequest::Kind;
  struct Case {
    const char* format;
    std::optional<std::string> pasterGets;
    Kind kind;
  };
  const Case cases[] = {
      {"UTF8_STRING", "dictated caf\xc3\xa9", Kind::text},
      {"text/plain;charset=utf-8", "dictated caf\xc3\xa9", Kind::text},
      {"text/plain", "dictated caf\xc3\xa9", Kind::text},
      {"TEXT", "dictated caf\xc3\xa9", Kind::text},
      {"STRING", "dictated caf\xe9", Kind::text},
      {"text/html", std::nullopt, Kind::other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    asked.clear();
    EXPECT_EQ(readAs(*paster, c.format), c.pasterGets);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked.front().kind, c.kind);
    EXPECT_EQ(asked.front().stamp, std::nullopt) << "asked at CurrentTime";
  }
  EXPECT_EQ(formatsAs(*paster),
            (std::vector<std::string>{"TARGETS", "UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "TEXT", "STRING"}));
  EXPECT_EQ(asked.back().kind, Kind::formats);

  const std::optional<uint64_t> now = pasteboard->desktopTime();
  ASSERT_TRUE(now);
  auto stamped = std::async(std::launch::async, [&] { return testsupport::clipboardData(*paster, "UTF8_STRING", *now); });
  testsupport::spinUntil(10.0, [&] { return stamped.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  EXPECT_EQ(stamped.get(), text);
  EXPECT_EQ(asked.back().stamp, now);
  EXPECT_TRUE(asked.back().requestor.window && isPaster(asked.back().requestor));

  // Latin-1 cannot hold it: no STRING.
  text = "dictated \xf0\x9f\x91\x8b";
  EXPECT_EQ(readAs(*paster, "STRING"), std::nullopt);
  auto formats = formatsAs(*paster);
  ASSERT_TRUE(formats);
  EXPECT_EQ(std::count(formats->begin(), formats->end(), "STRING"), 0);
  EXPECT_EQ(readAs(*paster, "UTF8_STRING"), text);

  EXPECT_EQ(readAs(*other, "UTF8_STRING"), "the user's copy");
  EXPECT_EQ(readAs(*other, "text/html"), "<b>the user's copy</b>");
  answering.cancel();
  EXPECT_EQ(readAs(*paster, "UTF8_STRING"), "the user's copy");
  XDestroyWindow(paster->display(), pasterWindow);
  XSync(paster->display(), x11::no);
}

// A program of the test's: Tk's wish, which prints its window's id. Its
// windows say nothing of their process. Ended with the object.
class HelperProgram {
 public:
  HelperProgram() {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string script = "puts [winfo id .]; flush stdout";
    std::vector<char*> argv = {const_cast<char*>("wish"), nullptr};
    int in[2];
    if (pipe(in) == 0) {
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
      posix_spawn_file_actions_addclose(&actions, in[1]);
      if (posix_spawnp(&pid_, "wish", &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
      close(in[0]);
      script += "\n";
      [[maybe_unused]] auto written = write(in[1], script.data(), script.size());
      input_ = in[1];
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string line;
    char c = 0;
    pollfd fd{out[0], POLLIN, 0};
    while (pid_ > 0 && poll(&fd, 1, 20000) > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    if (!line.empty()) window_ = std::stoul(line, nullptr, 0);
  }
  ~HelperProgram() {
    if (input_ >= 0) close(input_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  HelperProgram(const HelperProgram&) = delete;
  HelperProgram& operator=(const HelperProgram&) = delete;
  std::optional<Window> window() const { return window_; }

 private:
  pid_t pid_ = 0;
  int input_ = -1;
  std::optional<Window> window_;
};

// A request names the window that asked, which tells the application it came
// from: its client, its process (as the X server knows it, or as its window
// says), or a helper process that the application started.
TEST_F(QtPasteboardTest, ARequestorBelongsToItsClientItsProcessAndTheHelpersItStarts) {
  auto paster = X11Connection::open(*testsupport::testDisplay()), other = X11Connection::open(*testsupport::testDisplay());
  ASSERT_TRUE(paster && other);
  const Window pasterWindow = windowOf(*paster), otherWindow = windowOf(*other);
  const Window pasterAsks = windowOf(*paster);
  const int32_t ownPID = getpid();
  HelperProgram helper;
  ASSERT_TRUE(helper.window()) << "wish did not start";
  struct Case {
    const char* name;
    PasteboardRequestor requestor;
    std::optional<uint64_t> window;
    std::optional<int32_t> pid;
    bool belongs;
  };
  const Case cases[] = {
      {"a window of the same client", {pasterAsks, std::nullopt}, pasterWindow, std::nullopt, true},
      {"another connection of the same process", {otherWindow, std::nullopt}, pasterWindow, std::nullopt, true},
      {"the application's process given", {otherWindow, std::nullopt}, std::nullopt, ownPID, true},
      {"another process", {otherWindow, std::nullopt}, pasterWindow, ownPID + 100000, false},
      {"a helper the application started", {*helper.window(), std::nullopt}, std::nullopt, ownPID, true},
      {"a helper of another application", {*helper.window(), std::nullopt}, std::nullopt, ownPID + 100000, false},
      {"the helper is not the application's parent", {pasterAsks, std::nullopt}, *helper.window(), std::nullopt, false},
      {"an unknown requestor", {}, otherWindow, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pasteboard->belongsTo(c.requestor, c.window, c.pid), c.belongs);
  }
  XDestroyWindow(other->display(), otherWindow);
  XDestroyWindow(paster->display(), pasterWindow);
  XDestroyWindow(paster->display(), pasterAsks);
  XSync(paster->display(), x11::no);
  XSync(other->display(), x11::no);
}

// A window that answers pings tells when it has handled the keys it had: any
// request it made while handling them is put to the answer first. A window
// that takes no pings cannot tell.
TEST_F(QtPasteboardTest, APingTellsWhenTheWindowHasHandledItsKeys) {
  auto app = X11Connection::open(*testsupport::testDisplay());
  ASSERT_TRUE(app);
  Display* d = app->display();
  const Window window = windowOf(*app), mute = windowOf(*app);
  Atom ping = app->atom("_NET_WM_PING");
  XSetWMProtocols(d, window, &ping, 1);
  const Atom clipboard = app->atom("CLIPBOARD"), utf8 = app->atom("UTF8_STRING"), property = app->atom("VK_PASTED");
  XSync(d, x11::no);
  ASSERT_TRUE(pasteboard->setString("the user's copy"));

  std::vector<std::string> seen;
  Subscription answering = pasteboard->answerRequests([&](const PasteboardRequest&) {
    seen.push_back("request");
    return std::nullopt;
  });
  {
    // The window pastes as it handles the key the ping came after, and answers the ping after that.
    testsupport::XEventThread serving(d, [&](XEvent& event) {
      if (event.type != ClientMessage || static_cast<Atom>(event.xclient.data.l[0]) != ping) return;
      XConvertSelection(d, clipboard, utf8, property, window, CurrentTime);
      XEvent answer = event;
      answer.xclient.window = DefaultRootWindow(d);
      XSendEvent(d, DefaultRootWindow(d), x11::no, SubstructureNotifyMask | SubstructureRedirectMask, &answer);
      XFlush(d);
    });
    auto handled = pasteboard->whenKeysHandled(window, [&] { seen.push_back("handled"); });
    ASSERT_TRUE(handled);
    EXPECT_TRUE(testsupport::spinUntil(10.0, [&] { return seen.size() == 2; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"request", "handled"}));

    seen.clear();
    auto dropped = pasteboard->whenKeysHandled(window, [&] { seen.push_back("handled"); });
    ASSERT_TRUE(dropped);
    dropped->cancel();
    testsupport::spinUntil(1.0, [&] { return seen.size() == 2; });
    EXPECT_EQ(seen, std::vector<std::string>{"request"}) << "nothing called once the handle is gone";
  }
  EXPECT_FALSE(pasteboard->whenKeysHandled(mute, [] {})) << "a window that takes no pings";
  XDestroyWindow(d, window);
  XDestroyWindow(d, mute);
  XSync(d, x11::no);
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
