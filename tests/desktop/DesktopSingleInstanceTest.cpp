#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/DesktopProgram.h"
#include "platform/DesktopTestSupport.h"
#include "platform/sim/SimDesktop.h"

// Two starts of the real program on one home folder: the second copy would
// show a second icon, insert every dictation twice and save its own history
// over the first one's. Exactly one copy stays, whether the two start one
// after the other or at the same moment, with a session bus or without one.

namespace vk::testsupport {
namespace {

struct TwoStarts {
  const char* name;
  bool sessionBus;
  bool together;
};

class DesktopSingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VK_REQUIRE_TEST_DISPLAY();
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    // No sound server: the program says so and goes on.
    home = std::make_unique<ProgramHome>(folders.root(), bus.address(), "unix:" + (folders.root() / "no-pulse").string(),
                                         folders.root());
  }

  void startTwice(const TwoStarts& c, int round) {
    SCOPED_TRACE(std::string(c.name) + " #" + std::to_string(round));
    std::optional<ScopedVariable> noBus;
    if (!c.sessionBus) noBus.emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folders.root() / "no-bus").string());
    std::error_code error;
    fs::remove(home->logFile(), error);
    const fs::path outputs[] = {home->root / "first.out", home->root / "second.out"};
    std::unique_ptr<ChildProcess> copies[2];
    copies[0] = std::make_unique<ChildProcess>(std::vector<std::string>{VK_DICTATION_PROGRAM}, outputs[0]);
    if (!c.together) {
      ASSERT_TRUE(waitFor(30, [&] { return home->logged("App launched, accessibility="); })) << home->diagnostics();
    }
    copies[1] = std::make_unique<ChildProcess>(std::vector<std::string>{VK_DICTATION_PROGRAM}, outputs[1]);
    auto diagnostics = [&] {
      return home->diagnostics() + "\n--- first copy\n" + fileText(outputs[0]) + "\n--- second copy\n" +
             fileText(outputs[1]);
    };

    // One of them ends by itself, saying why, with status 0.
    std::optional<int> ended;
    ASSERT_TRUE(waitFor(30, [&] {
      for (int i = 0; i < 2 && !ended; ++i) {
        if (!copies[i]->running()) ended = i;
      }
      return ended.has_value();
    })) << "both copies run" << diagnostics();
    if (!c.together) {
      EXPECT_EQ(*ended, 1) << "the copy that came second ends";
    }
    const auto status = copies[*ended]->stop(0);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describeEnd(*status) << diagnostics();
    EXPECT_NE(fileText(outputs[*ended]).find("Vantrel Kesto: already running in this session"), std::string::npos)
        << diagnostics();

    // The other one launches, once, and runs on.
    ASSERT_TRUE(waitFor(30, [&] { return home->logged("App launched, accessibility="); })) << diagnostics();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(copies[1 - *ended]->running()) << diagnostics();
    EXPECT_EQ(occurrences(fileText(home->logFile()), "App launched, accessibility="), 1u) << diagnostics();
    const auto end = copies[1 - *ended]->stop(20);
    ASSERT_TRUE(end);
    EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 0) << describeEnd(*end) << diagnostics();
  }

  SessionBus bus;
  sim::TemporaryFolders folders;
  std::unique_ptr<ProgramHome> home;
};

TEST_F(DesktopSingleInstanceTest, ASecondCopyEndsAndTheFirstRunsOn) {
  const TwoStarts cases[] = {
      {"one after the other", true, false},
      {"at the same moment", true, true},
      {"one after the other, no session bus", false, false},
      {"at the same moment, no session bus", false, true},
  };
  // A race shows only now and then: the simultaneous starts run more than once.
  constexpr int rounds = 2;
  for (int round = 0; round < rounds; ++round) {
    for (const auto& c : cases) {
      if (round > 0 && !c.together) continue;
      startTwice(c, round);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace vk::testsupport
