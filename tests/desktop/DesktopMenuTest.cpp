// Qt before X11, whose macros (Status, None, ...) Qt's headers cannot take.
#include <QImage>
#include <gtest/gtest.h>

#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "desktop/DesktopProgram.h"
#include "platform/DesktopTestSupport.h"
#include "platform/Environment.h"
#include "platform/linux/IBusInputSources.h"

// The status item on a real X server: a tray of the test's own (trayer)
// embeds the program's icon, the test opens its menu with the mouse, walks
// it with the keyboard and looks at the settings file the program writes.

namespace vk::testsupport {
namespace {

// A viewable window of that process carrying _XEMBED_INFO: its tray icon,
// wherever the tray has put it.
std::optional<Window> trayIconOf(X11Connection& x, Window under, pid_t pid) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  std::optional<Window> found;
  if (!XQueryTree(x.display(), under, &root, &parent, &children, &count)) return std::nullopt;
  for (unsigned i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(x.display(), children[i], &attributes) || attributes.map_state != IsViewable) continue;
    auto owner = x.longProperty(children[i], x.atom("_NET_WM_PID"), XA_CARDINAL);
    if (owner && static_cast<pid_t>(*owner) == pid &&
        x.longsProperty(children[i], x.atom("_XEMBED_INFO"), x.atom("_XEMBED_INFO")))
      found = children[i];
    else
      found = trayIconOf(x, children[i], pid);
  }
  if (children) XFree(children);
  return found;
}

// The pointer to the middle of the window.
void movePointer(X11Connection& x, Window window) {
  XWindowAttributes attributes{};
  XGetWindowAttributes(x.display(), window, &attributes);
  int rootX = 0, rootY = 0;
  Window child = 0;
  XTranslateCoordinates(x.display(), window, x.root(), attributes.width / 2, attributes.height / 2, &rootX, &rootY,
                        &child);
  XTestFakeMotionEvent(x.display(), -1, rootX, rootY, CurrentTime);
  XSync(x.display(), x11::no);
}

void click(X11Connection& x, Window window, unsigned button) {
  movePointer(x, window);
  XTestFakeButtonEvent(x.display(), button, x11::yes, CurrentTime);
  XTestFakeButtonEvent(x.display(), button, x11::no, CurrentTime);
  XSync(x.display(), x11::no);
}

void tap(X11Connection& x, KeySym key) {
  const KeyCode code = XKeysymToKeycode(x.display(), key);
  XTestFakeKeyEvent(x.display(), code, x11::yes, CurrentTime);
  XTestFakeKeyEvent(x.display(), code, x11::no, CurrentTime);
  XSync(x.display(), x11::no);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

// The whole screen as a PNG.
bool saveScreenshot(X11Connection& x, const fs::path& file) {
  XWindowAttributes attributes{};
  XGetWindowAttributes(x.display(), x.root(), &attributes);
  XImage* image = XGetImage(x.display(), x.root(), 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (!image) return false;
  bool saved = false;
  if (image->bits_per_pixel == 32) {
    QImage picture(reinterpret_cast<const uchar*>(image->data), image->width, image->height, image->bytes_per_line,
                   QImage::Format_RGB32);
    fs::create_directories(file.parent_path());
    saved = picture.save(QString::fromStdString(file.string()), "PNG");
  }
  XDestroyImage(image);
  return saved;
}

// What the window shows now; none when it is not on screen.
std::optional<QImage> pictureOf(X11Connection& x, Window window) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(x.display(), window, &attributes) || attributes.map_state != IsViewable) return std::nullopt;
  XImage* image = XGetImage(x.display(), window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  std::optional<QImage> picture;
  if (image->bits_per_pixel == 32)
    picture = QImage(reinterpret_cast<const uchar*>(image->data), image->width, image->height, image->bytes_per_line,
                     QImage::Format_RGB32)
                  .copy();
  XDestroyImage(image);
  return picture;
}

// The share of a picture's pixels that are plainly red: none in the ready
// icon, a slash in the one that cannot listen, most of the listening one.
double redShare(const QImage& picture) {
  if (picture.width() == 0 || picture.height() == 0) return 0;
  int red = 0;
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x) {
      const QColor c = picture.pixelColor(x, y);
      red += c.red() > 150 && c.green() < 100 && c.blue() < 100 ? 1 : 0;
    }
  return static_cast<double>(red) / (picture.width() * picture.height());
}

bool savePicture(const QImage& picture, const std::string& name) {
  const fs::path file = fs::path(VK_TEST_ARTIFACTS_DIR) / name;
  fs::create_directories(file.parent_path());
  return picture.save(QString::fromStdString(file.string()), "PNG");
}

// A tool tip may close between finding it and asking its size.
int widthOf(X11Connection& x, Window window) {
  vk::linux_backend::X11ErrorTrap trap(x.display());
  XWindowAttributes attributes{};
  const bool known = XGetWindowAttributes(x.display(), window, &attributes) != 0;
  return known && !trap.failed() ? attributes.width : 0;
}

std::optional<bool> storedBool(const fs::path& defaults, const char* key) {
  auto settings = nlohmann::json::parse(fileText(defaults), nullptr, false);
  if (!settings.is_object() || !settings.contains(key) || !settings[key].is_boolean()) return std::nullopt;
  return settings[key].get<bool>();
}

// The program with its icon in a tray of the test's own (trayer).
class DesktopMenuTest : public ProgramOnTheDesktop {
 protected:
  void SetUp() override {
    ProgramOnTheDesktop::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    x = X11Connection::open(*testDisplay());
    ASSERT_TRUE(x);
    const Atom traySelection = x->atom("_NET_SYSTEM_TRAY_S0");
    tray = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                 "--height", "32", "--SetDockType", "false", "--SetPartialStrut", "false"},
        home->root / "trayer.out");
    ASSERT_TRUE(waitFor(20, [&] { return XGetSelectionOwner(x->display(), traySelection) != 0; }))
        << "the tray did not start: " << fileText(home->root / "trayer.out");
    beforeLaunch();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(launchProgram()) << home->diagnostics();
    EXPECT_FALSE(home->logged("Status item: this desktop shows no system tray")) << home->diagnostics();
    // The icon appears in the tray.
    ASSERT_TRUE(waitFor(20, [&] { return (icon = trayIconOf(*x, x->root(), app->pid())).has_value(); }))
        << "no tray icon of the program" << home->diagnostics();
  }
  void TearDown() override {
    app.reset();
    tray.reset();
  }
  // Settings and windows the program finds as it starts.
  virtual void beforeLaunch() {}

  // Opens the menu with a click on the icon; its window is then the
  // program's one top-level window.
  void openMenu() {
    ASSERT_TRUE(waitFor(10, [&] { return !windowOf(*x, app->pid()); })) << "a window of the program stayed open";
    click(*x, *icon, 3);
    ASSERT_TRUE(waitFor(10, [&] { return windowOf(*x, app->pid()).has_value(); }))
        << "the menu did not open" << home->diagnostics();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // Walks the open menu with the keyboard: Down, Right and Up taps, then Return.
  void choose(const std::vector<KeySym>& keys) {
    for (KeySym key : keys) tap(*x, key);
    tap(*x, XK_Return);
  }
  // The form window the last choice opened, with the keyboard focus.
  Window waitForWindow(const std::string& name) {
    std::optional<Window> window;
    // The menu closes first; the form is the window that follows.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(waitFor(10, [&] { return (window = windowOf(*x, app->pid())).has_value(); }))
        << name << " did not open" << home->diagnostics();
    if (!window) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(focusWindow(*x, *window));
    const fs::path screenshot = fs::path(VK_TEST_ARTIFACTS_DIR) / ("desktop-" + name + ".png");
    EXPECT_TRUE(saveScreenshot(*x, screenshot)) << screenshot;
    return *window;
  }
  void type(const std::string& letters) {
    for (char letter : letters) tap(*x, XStringToKeysym(std::string(1, letter).c_str()));
  }

  std::shared_ptr<X11Connection> x;
  std::unique_ptr<ChildProcess> tray;
  std::optional<Window> icon;
};

TEST_F(DesktopMenuTest, TrayIconMenuChangesASettingAndQuits) {
  openMenu();
  const fs::path screenshot = fs::path(VK_TEST_ARTIFACTS_DIR) / "desktop-menu-open.png";
  EXPECT_TRUE(saveScreenshot(*x, screenshot)) << screenshot;

  // "View all recent dictations" is the first row that can be chosen, then
  // Live Output and the five submenus: the fifth holds Sound Effects first.
  choose({XK_Down, XK_Down, XK_Down, XK_Down, XK_Down, XK_Down, XK_Right});
  EXPECT_TRUE(waitFor(10, [&] { return storedBool(home->defaultsFile(), "soundEnabled") == false; }))
      << fileText(home->defaultsFile()) << home->diagnostics();

  // Quit, the last row.
  openMenu();
  choose({XK_Up});
  ASSERT_TRUE(waitFor(20, [&] { return !app->running(); })) << "Quit did not end the program" << home->diagnostics();
  const auto status = app->stop(0);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describeEnd(*status) << home->diagnostics();
  EXPECT_TRUE(home->logged("Quit chosen in the menu")) << home->diagnostics();
}

// The user types with IBus's US layout and the program runs its input
// method beside it. IBus forgets its engine when our input method goes:
// however the program ends, the layout must be the user's again and the
// input method gone once the program has exited.
class DesktopQuitWithIBusTest : public DesktopMenuTest {
 protected:
  static constexpr const char* usersLayout = "xkb:us::eng";

  void beforeLaunch() override {
    ibus = std::make_unique<PrivateIBus>();
    if (!ibus->started()) GTEST_SKIP() << "ibus-daemon could not be started here";
    ibusAddress = std::make_unique<ScopedVariable>("IBUS_ADDRESS", ibus->address());
    sources = std::make_unique<linux_backend::IBusInputSources>(std::make_shared<MapEnvironment>(), ibus->address());
    ASSERT_TRUE(waitFor(20, [&] { return sources->select(usersLayout); })) << "IBus never answered";
  }

  void endsAndGivesTheLayoutBack(const std::function<void()>& end) {
    // Our engine registered with IBus (on a busy machine it may take longer
    // than the program waits for it at launch).
    std::vector<pid_t> children;
    ASSERT_TRUE(waitFor(30, [&] {
      children = inputMethodChildrenOf(app->pid());
      const auto listed = sources->list();
      return !children.empty() && std::any_of(listed.begin(), listed.end(), [](const InputSource& s) {
               return s.id == "com.vantrelkesto.inputmethod.VantrelKestoIM.markedText";
             });
    })) << "the input method never registered as the program's child" << home->diagnostics();
    ASSERT_EQ(sources->current(), usersLayout);
    end();
    ASSERT_TRUE(waitFor(20, [&] { return !app->running(); })) << "the program did not end" << home->diagnostics();
    for (pid_t child : children) {
      auto state = processState(child);
      EXPECT_FALSE(state) << "input method " << child << " is still there, state " << (state ? state->first : '?')
                          << home->diagnostics();
    }
    EXPECT_EQ(sources->current().value_or("no engine"), usersLayout) << home->diagnostics();
    const auto status = app->stop(0);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describeEnd(*status) << home->diagnostics();
  }

  std::unique_ptr<PrivateIBus> ibus;
  std::unique_ptr<ScopedVariable> ibusAddress;
  std::unique_ptr<linux_backend::IBusInputSources> sources;
};

TEST_F(DesktopQuitWithIBusTest, SigtermGivesTheLayoutBackAndEndsTheInputMethod) {
  endsAndGivesTheLayoutBack([&] { kill(app->pid(), SIGTERM); });
}

TEST_F(DesktopQuitWithIBusTest, QuitGivesTheLayoutBackAndEndsTheInputMethod) {
  endsAndGivesTheLayoutBack([&] {
    openMenu();
    choose({XK_Up});
  });
}

// Each window opens from the menu (a screenshot of each is kept with the
// test's artifacts), and a word typed into the vocabulary editor reaches the
// vocabulary file.
TEST_F(DesktopMenuTest, EditorsAndHistoryOpenFromTheMenu) {
  struct Opening {
    const char* name;
    std::vector<KeySym> keys;
  };
  // Submenu A, "Text Processing & Vocabulary", is the third row that can be
  // chosen. Its AI Final Output row is disabled here (no on-device language
  // model), so the keyboard passes over it and its settings editor.
  const std::vector<KeySym> textProcessing = {XK_Down, XK_Down, XK_Down, XK_Right};
  auto in = [&](std::vector<KeySym> more) {
    std::vector<KeySym> keys = textProcessing;
    keys.insert(keys.end(), more.begin(), more.end());
    return keys;
  };
  const Opening closedWithEscape[] = {
      {"session-history", {XK_Down}},
      {"snippets-editor", in({XK_Down, XK_Down})},
      {"send-phrase-editor", in({XK_Down, XK_Down, XK_Down})},
      {"profiles-editor", in({XK_Up, XK_Right})},
  };
  for (const auto& opening : closedWithEscape) {
    SCOPED_TRACE(opening.name);
    openMenu();
    choose(opening.keys);
    if (!waitForWindow(opening.name)) continue;
    tap(*x, XK_Escape);
  }

  openMenu();
  choose(in({XK_Down}));
  ASSERT_TRUE(waitForWindow("vocabulary-editor"));
  type("zyxwv");
  // Past the learned words to Save.
  tap(*x, XK_Tab);
  tap(*x, XK_Tab);
  tap(*x, XK_space);
  const fs::path vocabulary = home->support / "vocabulary_v2.json";
  EXPECT_TRUE(waitFor(10, [&] { return fileText(vocabulary).find("\"zyxwv\"") != std::string::npos; }))
      << fileText(vocabulary) << home->diagnostics();
  EXPECT_TRUE(home->logged("Vocabulary updated: 1 terms (1 manual, 0 learned)")) << home->diagnostics();
}

// A whole dictation with the program's icon in the tray: the icon changes
// while it listens and comes back after, the tool tip on screen follows the
// words, and the menu shows the dictation. Pictures of each state are kept
// with the test's artifacts.
class DesktopTrayDictationTest : public DesktopMenuTest {
 protected:
  void beforeLaunch() override {
    ASSERT_TRUE(writeDictationSettings());
    ASSERT_TRUE(showTargetWindow(*x, field())) << "the target window did not appear: " << targetWindowOutput();
  }
  fs::path field() const { return home->root / "field.txt"; }
  std::optional<QImage> iconPicture() { return pictureOf(*x, *icon); }
};

TEST_F(DesktopTrayDictationTest, TheIconShowsListeningAndTheToolTipFollowsTheWords) {
  auto speech = spokenSentence("we can review the budget together next week");
  ASSERT_TRUE(speech) << "flite could not speak";
  ASSERT_TRUE(waitFor(30, [&] { return home->logged("Pre-warm complete: "); })) << home->diagnostics();
  ASSERT_TRUE(keyMonitorListens()) << home->diagnostics();
  std::optional<QImage> picture;
  ASSERT_TRUE(waitFor(10, [&] { return (picture = iconPicture()) && redShare(*picture) < 0.005; }));
  EXPECT_TRUE(savePicture(*picture, "tray-icon-ready.png"));
  const QImage ready = *picture;

  // The pointer rests on the icon: its tool tip is the program's one window.
  movePointer(*x, *icon);
  std::optional<Window> tip;
  ASSERT_TRUE(waitFor(10, [&] { return (tip = windowOf(*x, app->pid())).has_value(); })) << "no tool tip";
  const int tipWidth = widthOf(*x, *tip);

  HeldKey rightAlt(*x, XK_Alt_R);
  ASSERT_TRUE(waitFor(10, [&] { return home->logged("Audio capture active"); })) << home->diagnostics();
  EXPECT_TRUE(waitFor(5, [&] { return (picture = iconPicture()) && redShare(*picture) > 0.2; }))
      << "the icon while listening is the ready one: " << (picture ? redShare(*picture) : -1.0);
  if (picture) {
    EXPECT_TRUE(savePicture(*picture, "tray-icon-listening.png"));
  }
  ASSERT_TRUE(speak(speech)) << "the speech did not play";
  // The words reach the tool tip on screen, not only the next one shown,
  // while the key is held: as soon as the decoder has worked through them.
  EXPECT_TRUE(home->waitWhileWorking([&] {
    auto shown = windowOf(*x, app->pid());
    return shown && widthOf(*x, *shown) > tipWidth + 20;
  })) << "the tool tip kept its width of " << tipWidth;
  rightAlt.release();

  ASSERT_TRUE(home->waitWhileWorking([&] { return !fileText(field()).empty(); })) << home->diagnostics();
  EXPECT_TRUE(waitFor(10, [&] { return (picture = iconPicture()) && *picture == ready; })) << "not back to ready";
  if (picture) {
    EXPECT_TRUE(savePicture(*picture, "tray-icon-after-dictation.png"));
  }

  // Off the icon, then the menu: the dictation, not its placeholder.
  XTestFakeMotionEvent(x->display(), -1, 5, 400, CurrentTime);
  XSync(x->display(), x11::no);
  openMenu();
  const fs::path screenshot = fs::path(VK_TEST_ARTIFACTS_DIR) / "desktop-menu-after-dictation.png";
  EXPECT_TRUE(saveScreenshot(*x, screenshot)) << screenshot;
  tap(*x, XK_Escape);
}

// No sound server: the icon and the header say dictation cannot start, and a
// press says so again instead of doing nothing visible.
class DesktopTrayNoSoundTest : public DesktopMenuTest {
 protected:
  void beforeLaunch() override {
    noSound = std::make_unique<ScopedVariable>("PULSE_SERVER", "unix:" + (home->root / "no-sound-server").string());
  }
  std::unique_ptr<ScopedVariable> noSound;
};

TEST_F(DesktopTrayNoSoundTest, TheIconAndTheMenuShowThatNothingCanBeHeard) {
  std::optional<QImage> picture;
  EXPECT_TRUE(waitFor(10, [&] {
    return (picture = pictureOf(*x, *icon)) && redShare(*picture) > 0.01 && redShare(*picture) < 0.2;
  })) << "the icon says nothing of it: " << (picture ? redShare(*picture) : -1.0);
  if (picture) {
    EXPECT_TRUE(savePicture(*picture, "tray-icon-no-sound-server.png"));
  }
  EXPECT_EQ(occurrences(fileText(home->outputFile()), "Vantrel Kesto: no sound server"), 1u)
      << fileText(home->outputFile());

  ASSERT_TRUE(keyMonitorListens()) << home->diagnostics();
  {
    HeldKey rightAlt(*x, XK_Alt_R);
    EXPECT_TRUE(waitFor(10, [&] { return home->logged("startListening refused: no sound server"); }))
        << home->diagnostics();
  }
  openMenu();
  const fs::path screenshot = fs::path(VK_TEST_ARTIFACTS_DIR) / "desktop-menu-no-sound-server.png";
  EXPECT_TRUE(saveScreenshot(*x, screenshot)) << screenshot;
  tap(*x, XK_Escape);
}

// The sound server has no microphone, then one is plugged in and taken away
// again while the program runs: the icon follows each time, the menu never
// opened.
class DesktopTrayMicrophoneTest : public DesktopMenuTest {
 protected:
  void beforeLaunch() override {
    // The server's only source is the monitor of its sink: without the sink there is none.
    ASSERT_EQ(sound.pactl({"unload-module", "module-null-sink"}), 0);
  }
  bool crossedOut() {
    picture = pictureOf(*x, *icon);
    return picture && redShare(*picture) > 0.01 && redShare(*picture) < 0.2;
  }
  bool ready() {
    picture = pictureOf(*x, *icon);
    return picture && redShare(*picture) < 0.005;
  }
  std::optional<QImage> picture;
};

TEST_F(DesktopTrayMicrophoneTest, TheIconFollowsAMicrophoneComingAndGoing) {
  // The engine is ready without a microphone: only the microphone holds the icon.
  ASSERT_TRUE(waitFor(30, [&] { return home->logged("Pre-warm complete: "); })) << home->diagnostics();
  EXPECT_TRUE(waitFor(10, [&] { return crossedOut(); })) << "no microphone yet";
  EXPECT_EQ(occurrences(fileText(home->outputFile()), "Vantrel Kesto: the sound server has no microphone"), 1u)
      << fileText(home->outputFile());

  ASSERT_EQ(sound.pactl({"load-module", "module-null-source", "source_name=vk_microphone"}), 0);
  EXPECT_TRUE(waitFor(10, [&] { return ready(); }))
      << "the icon stayed crossed out: " << (picture ? redShare(*picture) : -1.0) << home->diagnostics();
  if (picture) {
    EXPECT_TRUE(savePicture(*picture, "tray-icon-microphone-plugged-in.png"));
  }

  ASSERT_EQ(sound.pactl({"unload-module", "module-null-source"}), 0);
  EXPECT_TRUE(waitFor(10, [&] { return crossedOut(); }))
      << "the icon stayed ready: " << (picture ? redShare(*picture) : -1.0) << home->diagnostics();
  if (picture) {
    EXPECT_TRUE(savePicture(*picture, "tray-icon-microphone-taken-away.png"));
  }
  EXPECT_FALSE(windowOf(*x, app->pid())) << "a window of the program opened";
}

// A minute of dictation in the history: its row in the menu is cut short,
// and the menu stays as wide as its other rows make it.
class DesktopMenuLongDictationTest : public DesktopMenuTest {
 protected:
  void beforeLaunch() override {
    std::string minute;
    while (minute.size() < 900) minute += "we can review the budget together next week and then ";
    auto record = nlohmann::json::object({{"id", "00000000-0000-4000-8000-000000000001"},
                                          {"timestamp", "2026-01-31T08:15:00Z"},
                                          {"pastedText", minute},
                                          {"engine", "dual"},
                                          {"mergeSubstitutions", nlohmann::json::array()},
                                          {"corrections", nlohmann::json::array()}});
    ASSERT_TRUE(writeFileAtomically(home->support / "sessions.json", nlohmann::json::array({record}).dump()));
  }
};

TEST_F(DesktopMenuLongDictationTest, TheMenuIsNoWiderThanItsRows) {
  ASSERT_TRUE(waitFor(30, [&] { return home->logged("SessionStore: loaded 1"); })) << home->diagnostics();
  openMenu();
  auto menu = windowOf(*x, app->pid());
  ASSERT_TRUE(menu);
  const fs::path screenshot = fs::path(VK_TEST_ARTIFACTS_DIR) / "desktop-menu-long-dictation.png";
  EXPECT_TRUE(saveScreenshot(*x, screenshot)) << screenshot;
  // The notes are 340 pixels wide; the rest is the menu's frame and margins.
  EXPECT_LE(widthOf(*x, *menu), 440);
  tap(*x, XK_Escape);
}

// Two dictations in the history: the history window closed with Escape, with
// the window manager's close request, or destroyed, keeps them both.
class DesktopMenuHistoryTest : public DesktopMenuTest {
 protected:
  void beforeLaunch() override {
    auto records = nlohmann::json::array();
    for (int i = 1; i <= 2; ++i)
      records.push_back({{"id", "00000000-0000-4000-8000-00000000000" + std::to_string(i)},
                         {"timestamp", "2026-01-31T08:1" + std::to_string(i) + ":00Z"},
                         {"pastedText", "dictation number " + std::to_string(i)},
                         {"engine", "dual"},
                         {"mergeSubstitutions", nlohmann::json::array()},
                         {"corrections", nlohmann::json::array()}});
    ASSERT_TRUE(writeFileAtomically(sessions(), records.dump()));
  }
  fs::path sessions() const { return home->support / "sessions.json"; }
  size_t storedSessions() const {
    auto records = nlohmann::json::parse(fileText(sessions()), nullptr, false);
    return records.is_array() ? records.size() : 0;
  }
};

TEST_F(DesktopMenuHistoryTest, ClosingTheHistoryWindowKeepsTheHistory) {
  ASSERT_TRUE(waitFor(30, [&] { return home->logged("SessionStore: loaded 2"); })) << home->diagnostics();
  const struct {
    const char* name;
    std::function<void(Window)> close;
  } closings[] = {
      // Destroyed from outside (xkill's kind): the window after it opens too.
      {"destroyed",
       [&](Window window) {
         XDestroyWindow(x->display(), window);
         XSync(x->display(), x11::no);
       }},
      {"escape", [&](Window) { tap(*x, XK_Escape); }},
      {"close-request", [&](Window window) { requestClose(*x, window); }},
  };
  for (const auto& closing : closings) {
    SCOPED_TRACE(closing.name);
    openMenu();
    // The two dictations, Insert Latest Dictation Again, then View All.
    choose({XK_Down, XK_Down, XK_Down, XK_Down});
    const Window window = waitForWindow(std::string("session-history-") + closing.name);
    ASSERT_TRUE(window);
    closing.close(window);
    EXPECT_TRUE(waitFor(10, [&] { return !windowOf(*x, app->pid()); })) << "the window stayed open";
    // Whatever the answer did is done by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(storedSessions(), 2u) << fileText(sessions());
    EXPECT_FALSE(home->logged("Session history cleared")) << home->diagnostics();
  }
}

// A newcomer's `make run` with logging off: each condition that stops or
// limits dictation is one plain line on standard error.
using DesktopStartupLinesTest = ProgramOnTheDesktop;

TEST_F(DesktopStartupLinesTest, EachConditionThatStopsDictationIsOneLineOnStandardError) {
  ScopedVariable loggingOff("VANTREL_KESTO_FILE_LOGGING", std::nullopt);
  const struct {
    const char* name;
    const char* variable;  // changed for this start; none: as the desktop is
    std::optional<std::string> value;
    const char* settings;
    const char* line;
  } cases[] = {
      {"no tray", nullptr, std::nullopt, "{}", "Vantrel Kesto: no system tray on this desktop"},
      {"no sound server", "PULSE_SERVER", "unix:" + (home->root / "no-sound-server").string(), "{}",
       "Vantrel Kesto: no sound server"},
      {"Live Output without IBus", nullptr, std::nullopt, R"({"speechRecognizer.liveOutputEnabled": true})",
       "Vantrel Kesto: Live Output is on but IBus is not running"},
      {"settings with a syntax error", nullptr, std::nullopt, R"({"soundEnabled": tru)",
       "Vantrel Kesto: the settings file "},
      {"no display", "DISPLAY", std::nullopt, "{}", "Vantrel Kesto: no X display"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScopedVariable> changed;
    if (c.variable) changed.emplace(c.variable, c.value);
    ASSERT_TRUE(writeFileAtomically(home->defaultsFile(), c.settings));
    app = std::make_unique<ChildProcess>(std::vector<std::string>{VK_DICTATION_PROGRAM}, home->outputFile());
    EXPECT_TRUE(waitFor(30, [&] { return fileText(home->outputFile()).find(c.line) != std::string::npos; }))
        << fileText(home->outputFile());
    // Start-up goes on a little after the line: a second copy would come by now.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(occurrences(fileText(home->outputFile()), c.line), 1u) << fileText(home->outputFile());
    EXPECT_FALSE(fs::exists(home->logFile())) << "logging is off";
    app.reset();
  }
}

}  // namespace
}  // namespace vk::testsupport
