/*
 * Runs the dictation shortcut on a simulated desktop whose user grants the accessibility trust at
 * once, after a while or not at all. A run goes from the shortcut to the intent, which asks the
 * permission object and then either starts dictation or replies with a message. Without trust the
 * steps are a prompt, a wait, a second prompt, another wait and at last the settings page; a grant
 * on the way starts dictation instead.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/StartDictationIntent.h"
#include "platform/sim/SimAccessibilityTrust.h"
#include "platform/sim/SimDesktop.h"
#include "platform/sim/SimShortcuts.h"
#include "platform/sim/SimWorkspace.h"
#include "support/LogCapture.h"

namespace vk {
namespace {

const std::string notEnabledMessage =
    "Vantrel Kesto needs Accessibility permission. Please enable it in the System Settings window that has just "
    "opened.";
const std::string settingsURL = "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

// The shortcut as the desktop runs it, with a user who may or may not grant the trust.
class StartDictationIntentTest : public ::testing::Test {
 protected:
  // Creating the provider is what offers the shortcut, so tests can call run() straight away. The
  // intent's callback only counts.
  StartDictationIntentTest() {
    auto permission = AccessibilityPermission::create(trust, workspace, desktop.time);
    auto intent = std::make_shared<StartDictationIntent>(permission, [this] { ++dictationsStarted; });
    provider = std::make_unique<VantrelKestoShortcuts>(shortcuts, intent);
  }

  sim::SimDesktop desktop;
  testing::LogCapture logs{desktop};
  std::shared_ptr<sim::SimAccessibilityTrust> trust = std::make_shared<sim::SimAccessibilityTrust>();
  std::shared_ptr<sim::SimWorkspace> workspace = std::make_shared<sim::SimWorkspace>();
  std::shared_ptr<sim::SimShortcuts> shortcuts = std::make_shared<sim::SimShortcuts>();
  std::unique_ptr<VantrelKestoShortcuts> provider;
  int dictationsStarted = 0;
};

TEST_F(StartDictationIntentTest, OffersOneShortcut) {
  ASSERT_TRUE(shortcuts->offered());
  EXPECT_EQ(shortcuts->offered()->intentTitle, "Start Vantrel Kesto Dictation");
  EXPECT_EQ(shortcuts->offered()->phrase, "Start vantrel on ${applicationName}");
  EXPECT_EQ(shortcuts->offered()->shortTitle, "Start Dictation");
  EXPECT_EQ(shortcuts->offered()->systemImageName, "mic.fill");
  provider->updateAppShortcutParameters();
  EXPECT_EQ(shortcuts->updateCount, 1);
}

TEST_F(StartDictationIntentTest, TrustedStartsAtOnceWithoutAPrompt) {
  trust->trusted = true;
  shortcuts->run();
  EXPECT_EQ(dictationsStarted, 1);
  // An empty reply means success; a failure carries the message.
  EXPECT_EQ(shortcuts->replies, (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_EQ(trust->promptCount, 0);
  EXPECT_EQ(workspace->activationCount, 0);
}

TEST_F(StartDictationIntentTest, TheUserGrantsAtTheFirstPrompt) {
  // Trust comes while the prompt is shown, and this test never moves the clock, so the permission
  // has to be looked at again right after the prompt.
  trust->onPrompt = [this] { trust->trusted = true; };
  shortcuts->run();
  EXPECT_EQ(workspace->activationCount, 1) << "brought forward before the prompt";
  EXPECT_EQ(dictationsStarted, 1);
  EXPECT_EQ(shortcuts->replies.size(), 1u);
}

TEST_F(StartDictationIntentTest, TheUserGrantsWithinTheFirstWait) {
  shortcuts->run();
  desktop.time->advance(1.0);
  trust->trusted = true;
  // The grant is not noticed at once: the check comes within the next 100 ms, and since it
  // succeeds, the second prompt is left out.
  EXPECT_EQ(dictationsStarted, 0);
  desktop.time->advance(0.1);
  EXPECT_EQ(dictationsStarted, 1);
  EXPECT_EQ(shortcuts->replies, (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_EQ(trust->promptCount, 1);
  EXPECT_TRUE(workspace->openedURLs.empty());
}

TEST_F(StartDictationIntentTest, NoReactionOpensTheSettingsAndFails) {
  const struct {
    bool accepted;
    const char* line;
  } cases[] = {{true, "Accessibility: opened settings fallback=true"},
               {false, "Accessibility: opened settings fallback=false"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Whether the desktop accepts the address changes only the log line; the reply is the same
    // failure.
    workspace->acceptsURLs = c.accepted;
    workspace->openedURLs.clear();
    shortcuts->replies.clear();
    trust->promptCount = 0;
    logs.clear();
    shortcuts->run();
    // Both waits together last 1.5 s: at 1.499 the second prompt is out but there is no reply yet,
    // and a millisecond later the settings open and the failure is reported.
    desktop.time->advance(1.499);
    EXPECT_TRUE(shortcuts->replies.empty());
    EXPECT_EQ(trust->promptCount, 2);
    desktop.time->advance(0.001);
    EXPECT_EQ(workspace->openedURLs, (std::vector<std::string>{settingsURL}));
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{c.line}));
    EXPECT_EQ(shortcuts->replies, (std::vector<std::optional<std::string>>{notEnabledMessage}));
    EXPECT_EQ(dictationsStarted, 0);
  }
}

TEST_F(StartDictationIntentTest, AGrantDuringTheLastWaitStillStarts) {
  shortcuts->run();
  // At 1.2 s the second prompt has already gone out, so the grant falls into the last wait and is
  // found by 1.5 s, in place of opening the settings.
  desktop.time->advance(1.2);
  trust->trusted = true;
  desktop.time->advance(0.3);
  EXPECT_EQ(trust->promptCount, 2);
  EXPECT_TRUE(workspace->openedURLs.empty());
  EXPECT_EQ(dictationsStarted, 1);
}

}  // namespace
}  // namespace vk
