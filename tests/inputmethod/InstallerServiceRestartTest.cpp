#include <gtest/gtest.h>

#include "BridgeHarness.h"
#include "platform/sim/SimProcesses.h"

// IBus restarting under a running application: our engine went with the old
// daemon, so our program is started again for the new one.

namespace vk {
namespace {

using testsupport::BridgeHarness;

TEST(InputMethodInstallerRestart, AnIBusStartedAnewGetsOurProgramAgain) {
  sim::SimDesktop desktop;
  testing::LogCapture logs{desktop};
  auto sources = BridgeHarness::makeSources();
  auto processes = std::make_shared<sim::SimProcesses>();
  processes->onSpawn = [](const ProcessCommand&) { return std::optional<sim::SimProcesses::Script>(sim::SimProcesses::Script{}); };
  auto installer = std::make_unique<SystemInputMethodInstaller>(
      sources, desktop.time, desktop.time, InputMethodProgram{processes, {"vantrel-kesto-im", {}, {}}});

  for (size_t restart = 1; restart <= 2; ++restart) {
    sources->restartService();
    EXPECT_EQ(processes->spawned.size(), restart);
    EXPECT_EQ(processes->runningChildren(), 1) << "the old one is ended first";
  }
  EXPECT_TRUE(logs.contains("InputMethodInstaller: IBus started anew, starting the input method again"));

  installer.reset();
  sources->restartService();
  EXPECT_EQ(processes->spawned.size(), 2u) << "a gone installer hears nothing";
  EXPECT_EQ(processes->runningChildren(), 0);
}

}  // namespace
}  // namespace vk
