/*
 * Tests IBusInputSources, and the installer built on it, against a real ibus-daemon. The fixture
 * starts a private daemon for each test and waits until it lists engines, so a test begins with no
 * global engine and leaves the user's own IBus alone. Where the installer is given our program, it
 * launches it as a child process, and /proc shows whether that child was reaped. The address test
 * needs no daemon: it writes an address file into a temporary folder and looks it up through a
 * made-up environment.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include <thread>

#include "insertion/SystemInputMethodInstaller.h"
#include "platform/linux/EventLoop.h"
#include "platform/linux/LinuxDesktop.h"
#include "platform/linux/PosixProcesses.h"
#include "platform/DesktopTestSupport.h"
#include "platform/linux/IBusInputSources.h"
#include "platform/sim/VirtualTime.h"

extern char** environ;

// The input sources of an IBus daemon of the test's own, on its own socket,
// with its own configuration folders and session bus.

namespace vk::linux_backend {
namespace {

using testsupport::PrivateIBus;

class IBusInputSourcesTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion in SetUp keeps the test body from running, so the tests can rely
  // on a daemon that answers. A daemon that cannot start is a skip; one that starts but lists
  // nothing within 20 s is a failure.
  void SetUp() override {
    if (!ibus.started()) GTEST_SKIP() << "ibus-daemon could not be started here";
    sources = std::make_shared<IBusInputSources>(environment, ibus.address());
    // The daemon takes a moment to read its engines.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // An empty list is taken to mean "not ready yet" and is asked for again every 50 ms.
    while (sources->list().empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(sources->list().empty()) << "IBus never answered";
  }

  // An installer of our program, told where this test's IBus and session bus
  // are, and no display; it waits as long as a busy machine needs.
  std::unique_ptr<SystemInputMethodInstaller> installerOfOurProgram(const std::shared_ptr<MainQueue>& main) {
    // The empty braces are the program's arguments. The three variables after them point it at
    // this test's daemon and bus instead of the ones in the surrounding session.
    InputMethodProgram program{std::make_shared<PosixProcesses>(),
                               {VK_INPUT_METHOD_PROGRAM,
                                {},
                                {{"IBUS_ADDRESS", ibus.address()},
                                 {"DBUS_SESSION_BUS_ADDRESS", ibus.sessionAddress()},
                                 {"DISPLAY", ""}}}};
    auto installer =
        std::make_unique<SystemInputMethodInstaller>(sources, main, std::make_shared<SystemClock>(), program);
    installer->launchTimeoutSeconds = 20;
    installer->removeTimeoutSeconds = 20;
    return installer;
  }

  // Members are destroyed in reverse order, so the daemon, declared first, outlives the sources
  // that talk to it.
  PrivateIBus ibus;
  std::shared_ptr<MapEnvironment> environment = std::make_shared<MapEnvironment>();
  std::shared_ptr<IBusInputSources> sources;
};

TEST_F(IBusInputSourcesTest, ListsTheKeyboardLayoutsWithTheirNames) {
  // Without this flag the test would pass on a list that lacks the layout, since the checks in the
  // loop would never run.
  bool us = false;
  for (const auto& s : sources->list()) {
    if (s.id != "xkb:us::eng") continue;
    us = true;
    EXPECT_TRUE(s.selectCapable);
    EXPECT_EQ(s.localizedName, "English (US)");
  }
  EXPECT_TRUE(us);
}

TEST_F(IBusInputSourcesTest, SwitchesTheGlobalEngineAndRefusesUnknownOnes) {
  // Has to come before the first select, which makes an engine global.
  EXPECT_EQ(sources->current(), std::nullopt) << "no engine is global at first";
  struct Step {
    const char* id;
    bool selected;
    const char* current;
  };
  // The order matters: the refused engine must leave the French layout from the row before it, and
  // the last row shows that a refusal does not block later switches.
  const Step steps[] = {{"xkb:us::eng", true, "xkb:us::eng"},
                        {"xkb:fr::fra", true, "xkb:fr::fra"},
                        {"no-such-engine", false, "xkb:fr::fra"},
                        {"xkb:us::eng", true, "xkb:us::eng"}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.id);
    EXPECT_EQ(sources->select(s.id), s.selected);
    EXPECT_EQ(sources->current(), s.current);
  }
}

TEST_F(IBusInputSourcesTest, EnablingPreloadsOnlyEnginesIBusKnows) {
  EXPECT_TRUE(sources->enable("xkb:us::eng"));
  EXPECT_TRUE(sources->enable("xkb:fr::fra"));
  EXPECT_FALSE(sources->enable("no-such-engine"));
}

TEST_F(IBusInputSourcesTest, TheInstallerPutsTheUsersLayoutBack) {
  auto time = sim::VirtualTime::create();
  // The queue and clock are virtual although the daemon is real. No input-method program is given,
  // so our engine is not registered and the status stays at "Needs Install".
  SystemInputMethodInstaller installer(sources, time, time);
  ASSERT_TRUE(sources->select("xkb:fr::fra"));
  // An unknown layout is refused, and the restore of a known one below still works afterwards.
  EXPECT_FALSE(installer.restoreInputSource(std::string("no-such-engine")));
  EXPECT_TRUE(installer.deselectInputSource());
  EXPECT_TRUE(installer.restoreInputSource(std::string("xkb:fr::fra")));
  EXPECT_EQ(installer.currentInputSourceID(), "xkb:fr::fra");
  EXPECT_EQ(installer.statusText(), "Input Method: Needs Install") << "our engine comes with the input-method program";
}

TEST_F(IBusInputSourcesTest, TheInstallerRegistersOurEngineWithIBusAndRemovesItAgain) {
  auto owned = installerOfOurProgram(std::make_shared<LoopMainQueue>());
  SystemInputMethodInstaller& installer = *owned;
  EXPECT_FALSE(installer.isInstalled());
  EXPECT_EQ(installer.statusText(), "Input Method: Needs Install");

  ASSERT_TRUE(installer.install());
  EXPECT_TRUE(installer.isInstalled());
  EXPECT_EQ(installer.statusText(), "Input Method: Vantrel Kesto Ready");
  EXPECT_TRUE(installer.install()) << "a second install finds it in place";
  EXPECT_TRUE(installer.ensureRegistered());
  // Selected before the removal, so remove is tried while our engine is the current one.
  EXPECT_TRUE(installer.selectInputSource());
  EXPECT_EQ(installer.statusText(), "Input Method: Vantrel Kesto Active");

  EXPECT_TRUE(installer.remove());
  EXPECT_FALSE(installer.isInstalled());
  EXPECT_EQ(installer.statusText(), "Input Method: Needs Install");
}

// Processes of our input-method program that are children of this test,
// zombies included.
std::vector<pid_t> inputMethodChildren() {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // Entries that are not processes have no stat file, and a process may end between the listing
    // and the read. Both are passed over.
    if (!std::getline(stat, line)) continue;
    // The name stands in parentheses and may itself hold spaces or parentheses, so it runs from
    // the first opening one to the last closing one. From "412 (name) Z 400" the rest is " Z 400":
    // state Z, parent 400.
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    // The kernel cuts process names to 15 characters, which is the length of this one. The line
    // starts with the process number, so stoi reads it and stops at the space. The state is not
    // checked, which is why zombies count.
    if (parent == getpid() && line.substr(open + 1, close - open - 1) == "vantrel-kesto-i")
      found.push_back(std::stoi(line));
  }
  return found;
}

// IBus forgets its global engine when our engine goes, whichever engine that
// was: at quit the user's keyboard must come back after our program ended,
// and the program must be gone, not left for someone else to reap.
TEST_F(IBusInputSourcesTest, EndingTheInputMethodLeavesTheUsersLayoutCurrent) {
  const struct {
    const char* name;
    const char* currentAtQuit;
    const char* expected;  // none: a keyboard layout
  } cases[] = {
      {"the user's layout", "xkb:fr::fra", "xkb:fr::fra"},
      {"ours, say mid-session", SystemInputMethodInstaller::inputSourceID, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owned = installerOfOurProgram(std::make_shared<LoopMainQueue>());
    SystemInputMethodInstaller& installer = *owned;
    ASSERT_TRUE(installer.install());
    ASSERT_TRUE(sources->select(c.currentAtQuit));
    // Exactly one child also shows that the case before left none behind.
    ASSERT_EQ(inputMethodChildren().size(), 1u);

    installer.endInputMethod();
    EXPECT_TRUE(inputMethodChildren().empty()) << "our program has ended and is reaped";
    EXPECT_FALSE(installer.isInstalled());
    // With our engine current at quit there is no single right answer, so any engine whose name
    // starts with "xkb:" will do. No engine at all fails in both cases.
    auto isExpected = [&c](const std::optional<std::string>& current) {
      return c.expected ? current == c.expected : current && current->rfind("xkb:", 0) == 0;
    };
    EXPECT_TRUE(isExpected(sources->current())) << sources->current().value_or("no engine");
    // Nothing IBus does later about our program's end takes it away again.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(isExpected(sources->current())) << sources->current().value_or("no engine");
  }
}

TEST(IBusAddress, FoundFromTheEnvironmentOrTheDisplaysAddressFile) {
  // mkdtemp writes the folder's final name over the six X, so this must be a writable array and
  // not a pointer to a literal.
  char folder[] = "/tmp/vk-ibus-address-XXXXXX";
  ASSERT_TRUE(mkdtemp(folder));
  // The address file is named after the machine id and the display number, here ending in
  // "-unix-7", so the test needs this machine's real id.
  std::string machine;
  std::ifstream("/etc/machine-id") >> machine;
  if (machine.empty()) std::ifstream("/var/lib/dbus/machine-id") >> machine;
  if (machine.empty()) GTEST_SKIP() << "no machine id here";
  std::filesystem::create_directories(std::filesystem::path(folder) / "ibus" / "bus");
  std::ofstream(std::filesystem::path(folder) / "ibus" / "bus" / (machine + "-unix-7"))
      << "# comment\nIBUS_ADDRESS=unix:path=/x/ibus\nIBUS_DAEMON_PID=1\n";
  struct Case {
    std::map<std::string, std::string> variables;
    std::optional<std::string> address;
  };
  // The variable wins over the file. The screen number in ":7.0" is ignored, so it finds the file
  // of display 7. Display 8 has no file, and without DISPLAY there is nothing to look for.
  const Case cases[] = {
      {{{"IBUS_ADDRESS", "unix:path=/given"}, {"DISPLAY", ":7"}, {"XDG_CONFIG_HOME", folder}}, "unix:path=/given"},
      {{{"DISPLAY", ":7.0"}, {"XDG_CONFIG_HOME", folder}}, "unix:path=/x/ibus"},
      {{{"DISPLAY", ":8"}, {"XDG_CONFIG_HOME", folder}}, std::nullopt},
      {{{"XDG_CONFIG_HOME", folder}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IBusInputSources::discoverAddress(MapEnvironment(c.variables)), c.address);
  }
  // The form with an error code does not throw, so a failed cleanup does not fail the test.
  std::error_code error;
  std::filesystem::remove_all(folder, error);
}

}  // namespace
}  // namespace vk::linux_backend
