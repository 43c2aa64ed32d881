#include <X11/keysym.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/DesktopTestSupport.h"
#include "platform/FileIO.h"
#include "platform/PulseTestServer.h"
#include "platform/WavFile.h"
#include "platform/WordErrorRate.h"
#include "platform/linux/PulseSoundOutput.h"
#include "platform/sim/SimDesktop.h"

// A whole dictation on a real X server with nobody at the keyboard: the
// program hears speech on a private sound server while the test holds Right
// Alt, and pastes what it heard into a window of the test's own.

extern char** environ;

namespace vk::testsupport {
namespace {

namespace fs = std::filesystem;
using linux_backend::X11Connection;
namespace x11 = linux_backend::x11;

// Turns `done` every 20 ms until it holds or `seconds` pass.
bool waitFor(double seconds, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string fileText(const fs::path& file) {
  auto contents = readWholeFile(file);
  return contents.status == ReadStatus::ok ? contents.bytes : std::string();
}

// The words of a text as a listener counts them: punctuation and case aside.
std::string spokenWords(const std::string& text) {
  std::string words;
  for (unsigned char c : text) words += std::isalnum(c) || c == '\'' || c >= 0x80 ? static_cast<char>(c) : ' ';
  return words;
}

// A program of the test's, with the test's environment and its output in a
// file. Asked to end (SIGTERM, then SIGKILL) at the latest when it goes away.
class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> arguments, const fs::path& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildProcess() { stop(5.0); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  bool running() {
    if (pid_ <= 0 || status_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    status_ = status;
    return false;
  }

  // Asks the program to end and waits up to `seconds` before killing it; its
  // wait status, none when it never started.
  std::optional<int> stop(double seconds) {
    if (pid_ <= 0) return std::nullopt;
    if (running()) {
      kill(pid_, SIGTERM);
      if (!waitFor(seconds, [this] { return !running(); })) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        status_ = status;
      }
    }
    return status_;
  }

 private:
  pid_t pid_ = 0;
  std::optional<int> status_;
};

std::string describeEnd(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

// The viewable top-level window of a process, by its _NET_WM_PID.
std::optional<Window> windowOf(X11Connection& x, pid_t pid) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  std::optional<Window> found;
  if (XQueryTree(x.display(), x.root(), &root, &parent, &children, &count) && children) {
    for (unsigned i = 0; i < count && !found; ++i) {
      XWindowAttributes attributes{};
      if (!XGetWindowAttributes(x.display(), children[i], &attributes) || attributes.map_state != IsViewable) continue;
      auto owner = x.longProperty(children[i], x.atom("_NET_WM_PID"), XA_CARDINAL);
      if (owner && static_cast<pid_t>(*owner) == pid) found = children[i];
    }
  }
  if (children) XFree(children);
  return found;
}

// With no window manager on the display, the focused window is the active one.
bool focusWindow(X11Connection& x, Window window) {
  XSetInputFocus(x.display(), window, RevertToParent, CurrentTime);
  Window focused = 0;
  int revert = 0;
  XGetInputFocus(x.display(), &focused, &revert);
  return focused == window;
}

// A key held down through XTest the way a person holds it, let go at the
// latest when the object goes.
class HeldKey {
 public:
  HeldKey(X11Connection& x, KeySym key) : x_(x), code_(XKeysymToKeycode(x.display(), key)) {
    if (code_ == 0) return;
    XTestFakeKeyEvent(x_.display(), code_, x11::yes, CurrentTime);
    XSync(x_.display(), x11::no);
    down_ = true;
  }
  ~HeldKey() { release(); }
  HeldKey(const HeldKey&) = delete;
  HeldKey& operator=(const HeldKey&) = delete;

  bool down() const { return down_; }
  void release() {
    if (!down_) return;
    XTestFakeKeyEvent(x_.display(), code_, x11::no, CurrentTime);
    XSync(x_.display(), x11::no);
    down_ = false;
  }

 private:
  X11Connection& x_;
  const KeyCode code_;
  bool down_ = false;
};

std::optional<std::string> lastPastedText(const fs::path& history) {
  auto records = nlohmann::json::parse(fileText(history), nullptr, false);
  if (!records.is_array() || records.empty() || !records.back().is_object()) return std::nullopt;
  const auto& pasted = records.back()["pastedText"];
  if (!pasted.is_string()) return std::nullopt;
  return pasted.get<std::string>();
}

TEST(DesktopDictationTest, HeldRightAltPutsTheSpokenSentenceIntoTheFocusedWindow) {
  VK_REQUIRE_TEST_DISPLAY();
  const std::string display = *testDisplay();
  PulseTestServer sound;
  if (!sound.running()) GTEST_SKIP() << "no private sound server for this test: " << sound.failure();
  SessionBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";

  sim::TemporaryFolders home;
  const fs::path config = home.root() / "config", data = home.root() / "data";
  const fs::path log = data / "Vantrel Kesto" / "debug.log";
  const fs::path history = data / "Vantrel Kesto" / "sessions.json";
  const fs::path field = home.root() / "field.txt";
  // Right Alt as the user's own choice; no cues, since this desk's microphone
  // hears its speakers.
  ASSERT_TRUE(writeFileAtomically(config / "vantrel-kesto" / "defaults.json",
                                  R"({"triggerKey": "rightOption", "triggerKey.explicitSelection": true,)"
                                  R"( "soundEnabled": false})"));
  const std::string sentence = "we can review the budget together next week";
  const fs::path speech = home.root() / "speech.wav";
  ASSERT_TRUE(synthesizeSpeech(sentence, speech)) << "flite could not speak";
  auto speechBuffer = readWavFile(speech);
  ASSERT_TRUE(speechBuffer);

  // Set before any thread of the test starts; the programs inherit them.
  ScopedVariable busAddress("DBUS_SESSION_BUS_ADDRESS", bus.address());
  ScopedVariable pulseServer("PULSE_SERVER", sound.address());
  ScopedVariable runtime("XDG_RUNTIME_DIR", sound.folder().string());
  ScopedVariable homeFolder("HOME", home.root().string());
  ScopedVariable configHome("XDG_CONFIG_HOME", config.string());
  ScopedVariable dataHome("XDG_DATA_HOME", data.string());
  ScopedVariable cacheHome("XDG_CACHE_HOME", (home.root() / "cache").string());
  ScopedVariable fileLogging("VANTREL_KESTO_FILE_LOGGING", "1");
  ScopedVariable platform("QT_QPA_PLATFORM", "xcb");

  auto x = X11Connection::open(display);
  ASSERT_TRUE(x);
  const std::string copiedBefore = "copied before the dictation \xe2\x80\x94 caf\xc3\xa9";
  testsupport::ClipboardOwner userClipboard(display, {{"UTF8_STRING", copiedBefore}, {"text/plain;charset=utf-8", copiedBefore}});
  ASSERT_TRUE(userClipboard.owned());

  ChildProcess target({VK_TARGET_WINDOW_PROGRAM, field.string()}, home.root() / "target-window.out");
  std::optional<Window> targetWindow;
  ASSERT_TRUE(waitFor(20, [&] { return (targetWindow = windowOf(*x, target.pid())).has_value(); }))
      << "the target window did not appear: " << fileText(home.root() / "target-window.out");
  ASSERT_TRUE(focusWindow(*x, *targetWindow));

  ChildProcess app({VK_DICTATION_PROGRAM}, home.root() / "vantrel-kesto.out");
  auto logged = [&](const char* line) { return fileText(log).find(line) != std::string::npos; };
  auto diagnostics = [&] {
    return "\n--- debug.log\n" + fileText(log) + "\n--- program output\n" + fileText(home.root() / "vantrel-kesto.out");
  };
  ASSERT_TRUE(waitFor(30, [&] { return logged("App launched, accessibility="); })) << diagnostics();

  HeldKey rightAlt(*x, XK_Alt_R);
  ASSERT_TRUE(rightAlt.down()) << "no key for Alt_R on this display";
  ASSERT_TRUE(waitFor(10, [&] { return logged("Audio capture active"); })) << diagnostics();
  linux_backend::PulseSoundOutput speaker(sound.address());
  speaker.start();
  std::atomic<bool> spoken{false};
  speaker.play(speechBuffer, 1.0f, [&spoken] { spoken = true; });
  ASSERT_TRUE(waitFor(20, [&] { return spoken.load(); })) << "the speech did not play";
  // Let go as soon as the sentence ends, as a person does: the program's own
  // tail takes in what the sink's monitor still holds.
  rightAlt.release();

  ASSERT_TRUE(waitFor(30, [&] { return !fileText(field).empty(); })) << "nothing arrived in the field" << diagnostics();
  // The history's record and the field agree once the whole text is in.
  std::optional<std::string> recorded;
  EXPECT_TRUE(waitFor(5, [&] { return (recorded = lastPastedText(history)) == fileText(field); }))
      << "the history's last record: " << recorded.value_or("none") << "\nthe field: " << fileText(field);
  const std::string heard = fileText(field);
  EXPECT_LE(wordErrorRate(spokenWords(sentence), spokenWords(heard)), 0.25) << heard;

  std::optional<std::string> clipboardNow;
  EXPECT_TRUE(waitFor(5, [&] { return (clipboardNow = testsupport::clipboardData(display, "UTF8_STRING")) == copiedBefore; }))
      << "the clipboard holds " << clipboardNow.value_or("nothing");

  const auto end = app.stop(10);
  ASSERT_TRUE(end);
  EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 0) << describeEnd(*end) << diagnostics();
}

}  // namespace
}  // namespace vk::testsupport
