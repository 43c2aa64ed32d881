#pragma once

// Helpers of the tests that run real programs on the test's own X display.

#include <X11/Xatom.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/DesktopTestSupport.h"
#include "platform/FileIO.h"
#include "platform/PulseTestServer.h"
#include "platform/WavFile.h"
#include "platform/sim/SimDesktop.h"
#include "platform/linux/ProcessStatus.h"
#include "platform/linux/PulseSoundOutput.h"
#include "platform/linux/X11Connection.h"

extern char** environ;

namespace vk::testsupport {

namespace fs = std::filesystem;
using linux_backend::X11Connection;
namespace x11 = linux_backend::x11;

// Turns `done` every `every` seconds until it holds or `seconds` pass.
inline bool waitFor(double seconds, const std::function<bool()>& done, double every = 0.02) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::duration<double>(every));
  }
  return true;
}

// The words of a text as a listener counts them: punctuation and case aside.
inline std::string spokenWords(const std::string& text) {
  std::string words;
  for (unsigned char c : text) words += std::isalnum(c) || c == '\'' || c >= 0x80 ? static_cast<char>(c) : ' ';
  return words;
}

// How often `part` stands in `text`.
inline size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

inline std::string fileText(const fs::path& file) {
  auto contents = readWholeFile(file);
  return contents.status == ReadStatus::ok ? contents.bytes : std::string();
}

// A program of the test's, with the test's environment and its output in a
// file, its termination signals taken as from a terminal however the tests
// were started (a script's background job ignores SIGINT). Asked to end
// (SIGTERM, then SIGKILL) at the latest when it goes away.
class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> arguments, const fs::path& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ) != 0) pid_ = 0;
    posix_spawnattr_destroy(&attributes);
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

// The state letter and parent of a process from /proc; none once it is reaped.
inline std::optional<std::pair<char, pid_t>> processState(pid_t pid) {
  auto status = linux_backend::processStatus(pid);
  if (!status) return std::nullopt;
  return std::make_pair(status->state, status->parent);
}

inline std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const pid_t pid = std::stoi(name);
    auto state = processState(pid);
    if (state && state->second == parent) children.push_back(pid);
  }
  return children;
}

// The program's input method among its children (the kernel keeps 15
// letters of a process's name).
inline std::vector<pid_t> inputMethodChildrenOf(pid_t parent) {
  std::vector<pid_t> found;
  for (pid_t child : childrenOf(parent)) {
    if (fileText("/proc/" + std::to_string(child) + "/comm") == "vantrel-kesto-i\n") found.push_back(child);
  }
  return found;
}

inline std::string describeEnd(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

// The texts of the history's records, oldest first, as the program recorded
// them; an unreadable record is an empty text.
inline std::vector<std::string> pastedTexts(const fs::path& history) {
  auto records = nlohmann::json::parse(fileText(history), nullptr, false);
  std::vector<std::string> texts;
  if (!records.is_array()) return texts;
  for (const auto& record : records) {
    const bool readable = record.is_object() && record.contains("pastedText") && record["pastedText"].is_string();
    texts.push_back(readable ? record["pastedText"].get<std::string>() : std::string());
  }
  return texts;
}

// The text of the history's newest record, as the program recorded it.
inline std::optional<std::string> lastPastedText(const fs::path& history) {
  auto records = nlohmann::json::parse(fileText(history), nullptr, false);
  if (!records.is_array() || records.empty() || !records.back().is_object()) return std::nullopt;
  const auto& pasted = records.back()["pastedText"];
  if (!pasted.is_string()) return std::nullopt;
  return pasted.get<std::string>();
}

// The viewable top-level window of a process, by its _NET_WM_PID.
inline std::optional<Window> windowOf(X11Connection& x, pid_t pid) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  std::optional<Window> found;
  if (XQueryTree(x.display(), x.root(), &root, &parent, &children, &count) && children) {
    for (unsigned i = 0; i < count && !found; ++i) {
      // A window (a tool tip, a menu) may close between the listing and the questions.
      linux_backend::X11ErrorTrap trap(x.display());
      XWindowAttributes attributes{};
      if (!XGetWindowAttributes(x.display(), children[i], &attributes) || attributes.map_state != IsViewable) continue;
      auto owner = x.longProperty(children[i], x.atom("_NET_WM_PID"), XA_CARDINAL);
      if (owner && !trap.failed() && static_cast<pid_t>(*owner) == pid) found = children[i];
    }
  }
  if (children) XFree(children);
  return found;
}

// With no window manager on the display, the focused window is the active one.
inline bool focusWindow(X11Connection& x, Window window) {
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
  // The key of the layout that makes `key`.
  HeldKey(X11Connection& x, KeySym key) : HeldKey(x, Keycode{XKeysymToKeycode(x.display(), key)}) {}
  // The physical key, whatever the layout makes of it.
  struct Keycode {
    KeyCode value;
  };
  HeldKey(X11Connection& x, Keycode key) : x_(x), code_(key.value) {
    if (code_ == 0) return;
    XTestFakeKeyEvent(x_.display(), code_, x11::yes, CurrentTime);
    XSync(x_.display(), x11::no);
    down_ = true;
  }
  ~HeldKey() { release(); }
  HeldKey(const HeldKey&) = delete;
  HeldKey& operator=(const HeldKey&) = delete;

  bool down() const { return down_; }
  // Lets go and presses again `seconds` later, as a quick finger does: the
  // key is down again when this returns.
  void pressAgainAfter(double seconds) {
    if (!down_) return;
    XTestFakeKeyEvent(x_.display(), code_, x11::no, CurrentTime);
    XSync(x_.display(), x11::no);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    XTestFakeKeyEvent(x_.display(), code_, x11::yes, CurrentTime);
    XSync(x_.display(), x11::no);
  }
  // Let go once, as a person does, whatever the program is typing then.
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

// The right Alt key where the keyboard has it (evdev), whatever the layout
// makes of it: AltGr on most European layouts.
constexpr HeldKey::Keycode rightAltKey{108};

// A window a dictation is pasted into, in another program: what its text
// field holds now.
class PasteTarget {
 public:
  virtual ~PasteTarget() = default;
  // None while the program or its field is not ready.
  virtual std::optional<std::string> text() = 0;
  virtual pid_t pid() const = 0;
  virtual std::string diagnostics() = 0;
};

// Our own Qt window, under a menu bar; its field holds `initialText` at
// first, with the caret after it.
class QtTarget : public PasteTarget {
 public:
  explicit QtTarget(const fs::path& folder, const std::string& initialText = "")
      : field_(folder / "qt-field.txt"),
        output_(folder / "qt.out"),
        program_({VK_TARGET_WINDOW_PROGRAM, "--menu-bar", "--text", initialText, field_.string()}, output_) {}
  std::optional<std::string> text() override {
    if (!fs::exists(field_)) return std::nullopt;
    return fileText(field_);
  }
  pid_t pid() const override { return program_.pid(); }
  std::string diagnostics() override { return fileText(output_); }

 private:
  fs::path field_, output_;
  ChildProcess program_;
};

// Firefox on a local page with one text area and a button, in a profile of
// its own that reaches no network. The page shows the area's text in its
// title, and after it how often the button was pressed. The area is narrow:
// a dictation wraps there over several lines, as in a real page.
class FirefoxTarget : public PasteTarget {
 public:
  static constexpr const char* program = "/usr/bin/firefox-esr";
  // What has the focus as the page opens: the page itself, with nothing in
  // it focused (Tab goes to the text area first), is as after a click beside
  // its controls.
  enum class Focus { textArea, button, page };

  // The area holds `initialText` at first, with the caret after it.
  FirefoxTarget(X11Connection& x, const fs::path& folder, const std::string& initialText = "",
                Focus focus = Focus::textArea)
      : x_(x), output_(folder / "firefox.out") {
    const fs::path profile = folder / "firefox-profile", page = folder / "page.html";
    fs::create_directories(profile);
    const bool onButton = focus == Focus::button, onArea = focus == Focus::textArea;
    std::ofstream(page) << "<!doctype html><meta charset=utf-8><title>[]</title>"
                        << "<textarea id=area cols=6" << (onArea ? " autofocus" : "") << "></textarea>"
                        << "<button id=send" << (onButton ? " autofocus" : "") << ">Send</button><script>"
                           "let presses = 0;"
                           "const show = () => { document.title = '[' + area.value + ']' + presses; };"
                           "send.addEventListener('click', () => { ++presses; show(); });"
                           "area.value = " << nlohmann::json(initialText).dump() << ";"
                           "area.addEventListener('input', show); show();"
                        << (onButton ? "send.focus();"
                            : onArea   ? "area.focus(); area.setSelectionRange(area.value.length, area.value.length);"
                                       : "")
                        << "</script>";
    std::ofstream prefs(profile / "user.js");
    // Alt alone focuses the menu bar: what this test is about.
    prefs << "user_pref(\"ui.key.menuAccessKeyFocuses\", true);\n";
    // Nothing leaves the machine: every connection goes to a closed local port.
    for (const char* scheme : {"http", "ssl", "socks"}) {
      prefs << "user_pref(\"network.proxy." << scheme << "\", \"127.0.0.1\");\n"
            << "user_pref(\"network.proxy." << scheme << "_port\", 9);\n";
    }
    prefs << "user_pref(\"network.proxy.type\", 1);\n"
             "user_pref(\"network.proxy.no_proxies_on\", \"\");\n"
             "user_pref(\"network.proxy.allow_hijacking_localhost\", true);\n"
             "user_pref(\"network.captive-portal-service.enabled\", false);\n"
             "user_pref(\"network.connectivity-service.enabled\", false);\n"
             "user_pref(\"browser.safebrowsing.malware.enabled\", false);\n"
             "user_pref(\"browser.safebrowsing.phishing.enabled\", false);\n"
             "user_pref(\"extensions.update.enabled\", false);\n"
             "user_pref(\"app.normandy.enabled\", false);\n"
             "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
             "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n"
             "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
             "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
             "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
             "user_pref(\"browser.sessionstore.resume_from_crash\", false);\n";
    prefs.close();
    program_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{program, "--no-remote", "--new-instance", "--profile", profile.string(),
                                 "file://" + page.string()},
        output_);
  }

  std::optional<std::string> text() override {
    auto title = pageTitle();
    if (!title) return std::nullopt;
    return title->substr(1, title->rfind(']') - 1);
  }
  // How often the button was pressed.
  std::optional<int> presses() {
    auto title = pageTitle();
    if (!title) return std::nullopt;
    const size_t start = title->rfind(']') + 1, end = title->find_first_not_of("0123456789", start);
    if (end == start) return std::nullopt;
    return std::stoi(title->substr(start, end - start));
  }
  pid_t pid() const override { return program_->pid(); }
  std::string diagnostics() override { return fileText(output_); }

 private:
  // The window's title, as the page set it: "[text]presses" and Firefox's own words.
  std::optional<std::string> pageTitle() {
    auto window = windowOf(x_, program_->pid());
    if (!window) return std::nullopt;
    auto title = x_.textProperty(*window, x_.atom("_NET_WM_NAME"));
    if (!title || title->empty() || title->front() != '[' || title->rfind(']') == std::string::npos)
      return std::nullopt;
    return title;
  }

  X11Connection& x_;
  fs::path output_;
  std::unique_ptr<ChildProcess> program_;
};

// Lower-case letters and spaces typed through XTest, as the user types on.
inline void typeAsTheUser(X11Connection& x, const std::string& letters) {
  for (char c : letters) {
    const KeyCode code = XKeysymToKeycode(x.display(), c == ' ' ? XK_space : static_cast<KeySym>(c));
    XTestFakeKeyEvent(x.display(), code, x11::yes, CurrentTime);
    XTestFakeKeyEvent(x.display(), code, x11::no, CurrentTime);
  }
  XSync(x.display(), x11::no);
}

// The program's home, settings and data folders under `root`, its session bus
// and sound server, set in the environment while the object lives. Made
// before any thread of the test starts: the programs inherit them.
class ProgramHome {
 public:
  ProgramHome(const fs::path& root, const std::string& busAddress, const std::string& soundAddress,
              const fs::path& soundFolder)
      : root(root), config(root / "config"), data(root / "data"), support(data / "Vantrel Kesto") {
    const std::pair<const char*, std::string> variables[] = {
        {"DBUS_SESSION_BUS_ADDRESS", busAddress},
        {"PULSE_SERVER", soundAddress},
        {"XDG_RUNTIME_DIR", soundFolder.string()},
        {"HOME", root.string()},
        {"XDG_CONFIG_HOME", config.string()},
        {"XDG_DATA_HOME", data.string()},
        {"XDG_CACHE_HOME", (root / "cache").string()},
        {"VANTREL_KESTO_FILE_LOGGING", "1"},
        {"QT_QPA_PLATFORM", "xcb"},
    };
    for (const auto& [name, value] : variables) variables_.push_back(std::make_unique<ScopedVariable>(name, value));
  }

  fs::path defaultsFile() const { return config / "vantrel-kesto" / "defaults.json"; }
  fs::path logFile() const { return support / "debug.log"; }
  fs::path outputFile() const { return root / "vantrel-kesto.out"; }
  bool logged(const char* line) const { return fileText(logFile()).find(line) != std::string::npos; }
  // Waits for `done` while the program works towards it: as long as its log
  // keeps growing (the decoders' results and the capture's heartbeat are
  // lines of it), up to `limit` seconds, giving up once the log has stood
  // still for `quiet` seconds. A busy machine leaves the decoder behind the
  // speech; this lets it catch up where a fixed deadline would fail the test.
  bool waitWhileWorking(const std::function<bool()>& done, double quiet = 20, double limit = 180) const {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    while (std::chrono::steady_clock::now() < giveUp) {
      const auto before = logSize();
      const bool moved = waitFor(quiet, [&] { return done() || logSize() != before; });
      if (done()) return true;
      if (!moved) return false;
    }
    return done();
  }
  std::string diagnostics() const {
    return "\n--- debug.log\n" + fileText(logFile()) + "\n--- program output\n" + fileText(outputFile());
  }

  const fs::path root, config, data, support;

 private:
  std::uintmax_t logSize() const {
    std::error_code error;
    const auto size = fs::file_size(logFile(), error);
    return error ? 0 : size;
  }

  std::vector<std::unique_ptr<ScopedVariable>> variables_;
};

// A test of the program on the test display, with its own sound server,
// session bus and home.
// The test's window program, started with `options`, writing what its field
// holds to `field` and what it prints to `output`: its X window once it
// shows, within 20 s.
inline std::optional<Window> startTargetWindow(X11Connection& x, const std::vector<std::string>& options,
                                               const fs::path& field, const fs::path& output,
                                               std::unique_ptr<ChildProcess>& program) {
  std::vector<std::string> arguments{VK_TARGET_WINDOW_PROGRAM};
  arguments.insert(arguments.end(), options.begin(), options.end());
  arguments.push_back(field.string());
  program = std::make_unique<ChildProcess>(arguments, output);
  std::optional<Window> window;
  waitFor(20, [&] { return (window = windowOf(x, program->pid())).has_value(); });
  return window;
}

class ProgramOnTheDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    VK_REQUIRE_TEST_DISPLAY();
    if (!sound.running()) GTEST_SKIP() << "no private sound server for this test: " << sound.failure();
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    home = std::make_unique<ProgramHome>(folders.root(), bus.address(), sound.address(), sound.folder());
  }

  // The test's window, which writes what it receives to `field`, shown and
  // given the focus; false when it never shows.
  bool showTargetWindow(X11Connection& x, const fs::path& field) {
    const auto window = startTargetWindow(x, {}, field, home->root / "target-window.out", target);
    return window && focusWindow(x, *window);
  }
  std::string targetWindowOutput() const { return fileText(home->root / "target-window.out"); }
  // Plays the buffer on the test's sound server, where the program's
  // microphone hears it; false when it did not finish within 20 s.
  bool speak(const std::shared_ptr<PCMBuffer>& buffer) {
    linux_backend::PulseSoundOutput speaker(sound.address());
    speaker.start();
    std::atomic<bool> spoken{false};
    speaker.play(buffer, 1.0f, [&spoken] { spoken = true; });
    return waitFor(20, [&] { return spoken.load(); });
  }
  // The dictation program, started and through its launch.
  bool launchProgram() {
    app = std::make_unique<ChildProcess>(std::vector<std::string>{VK_DICTATION_PROGRAM}, home->outputFile());
    return waitFor(30, [&] { return home->logged("App launched, accessibility="); });
  }

  // The settings of a dictation test: Right Alt as the user's own choice, no
  // cues and no lowered volume, since this desk's microphone is the monitor
  // of its speakers; `more` adds members (", \"key\": value").
  bool writeDictationSettings(const std::string& more = "") {
    return writeFileAtomically(home->defaultsFile(),
                               R"({"triggerKey": "rightOption", "triggerKey.explicitSelection": true,)"
                               R"( "soundEnabled": false, "lowerVolumeEnabled": false)" +
                                   more + "}");
  }
  // The sentence in flite's voice; none when flite could not speak.
  std::shared_ptr<PCMBuffer> spokenSentence(const std::string& sentence) {
    const fs::path speech = home->root / "speech.wav";
    return synthesizeSpeech(sentence, speech) ? readWavFile(speech) : nullptr;
  }
  // A key pressed before the program's key monitor listens is never seen.
  bool keyMonitorListens() {
    return waitFor(20, [&] { return home->logged("XInput 2 key monitor started"); });
  }
  // The text the program recorded last, once `fieldText` holds it, after a
  // moment more for anything still on its way; none (with a failure that
  // adds `more` to the program's diagnostics) when it never did.
  std::optional<std::string> recordedTextIn(const std::function<std::string()>& fieldText,
                                            const std::function<std::string()>& more) {
    const fs::path history = home->support / "sessions.json";
    std::optional<std::string> recorded;
    if (!home->waitWhileWorking([&] {
          recorded = lastPastedText(history);
          return recorded && !recorded->empty() && fieldText().find(*recorded) != std::string::npos;
        })) {
      ADD_FAILURE() << "the history's last record: " << recorded.value_or("none") << "\nthe field: " << fieldText()
                    << home->diagnostics() << more();
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    return recorded;
  }

  PulseTestServer sound;
  SessionBus bus;
  sim::TemporaryFolders folders;
  std::unique_ptr<ProgramHome> home;
  // Both end before the home and servers they use.
  std::unique_ptr<ChildProcess> target, app;
};

}  // namespace vk::testsupport
