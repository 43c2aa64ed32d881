#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "desktop/DesktopProgram.h"
#include "platform/DesktopTestSupport.h"
#include "platform/WavFile.h"
#include "platform/WordErrorRate.h"
#include "platform/sim/SimDesktop.h"

// The microphone's source is suspended (with the sink it monitors) as the key
// goes down, the way a busy or sleeping capture device leaves a session with
// no audio at all: the program's startup probe notices, retries the capture,
// and once the source is back the dictation's words still arrive.

namespace vk::testsupport {
namespace {

using DesktopRecoveryTest = ProgramOnTheDesktop;

TEST_F(DesktopRecoveryTest, ADictationWhoseMicrophoneIsSuspendedAtTheKeyPressRecoversAndItsWordsArrive) {
  const std::string display = *testDisplay();
  const fs::path field = home->root / "field.txt";
  ASSERT_TRUE(writeDictationSettings());
  const std::string sentence = "we can review the budget together next week";
  auto speechBuffer = spokenSentence(sentence);
  ASSERT_TRUE(speechBuffer) << "flite could not speak";

  auto x = X11Connection::open(display);
  ASSERT_TRUE(x);
  ASSERT_TRUE(showTargetWindow(*x, field)) << "the target window did not appear: " << targetWindowOutput();
  auto logged = [&](const char* line) { return home->logged(line); };
  auto diagnostics = [&] { return home->diagnostics(); };
  ASSERT_TRUE(launchProgram()) << diagnostics();

  ASSERT_EQ(sound.pactl({"suspend-sink", "vk_test", "1"}), 0);
  ASSERT_TRUE(keyMonitorListens()) << diagnostics();
  HeldKey rightAlt(*x, XK_Alt_R);
  ASSERT_TRUE(rightAlt.down()) << "no key for Alt_R on this display";
  // Nothing reaches the tap: the probe finds out and a retry begins.
  ASSERT_TRUE(waitFor(10, [&] { return logged("Startup recovery: "); })) << diagnostics();
  EXPECT_FALSE(logged("Audio capture active")) << "audio arrived from a suspended source";
  ASSERT_EQ(sound.pactl({"suspend-sink", "vk_test", "0"}), 0);
  ASSERT_TRUE(waitFor(10, [&] { return logged("Audio capture active"); })) << diagnostics();

  ASSERT_TRUE(speak(speechBuffer)) << "the speech did not play";
  rightAlt.release();

  ASSERT_TRUE(home->waitWhileWorking([&] { return !fileText(field).empty(); }))
      << "nothing arrived in the field" << diagnostics();
  const std::string heard = fileText(field);
  // The words are what matters here, not how well the recogniser did on a busy machine.
  EXPECT_LE(wordErrorRate(spokenWords(sentence), spokenWords(heard)), 0.6) << heard << diagnostics();
  // One retry, and it was enough.
  EXPECT_TRUE(logged("DUAL_RECOVERY_TRIGGER session=1 ")) << diagnostics();
  EXPECT_FALSE(logged("no further retries")) << diagnostics();
  EXPECT_FALSE(logged("DUAL_INTERNAL_STOP_BEGIN")) << diagnostics();

  const auto end = app->stop(10);
  ASSERT_TRUE(end);
  EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 0) << describeEnd(*end) << diagnostics();
}

}  // namespace
}  // namespace vk::testsupport
