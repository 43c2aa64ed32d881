#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>

#include "desktop/DesktopProgram.h"
#include "platform/DesktopTestSupport.h"
#include "platform/WavFile.h"
#include "platform/linux/PulseSoundOutput.h"
#include "platform/sim/SimDesktop.h"
#include "platform/Unicode.h"

// The first word of a dictation is spoken as the trigger key goes down, long
// before the hold is decided: the program must still hear it.

namespace vk::testsupport {
namespace {

// The speech without the silence the synthesiser puts before it, so that
// its first word starts as the sound starts (20 ms of lead kept).
std::shared_ptr<PCMBuffer> withoutLeadingSilence(const PCMBuffer& speech) {
  const AudioFormat& format = speech.format();
  const uint32_t frames = speech.frameLength();
  auto level = [&](uint32_t frame) -> double {
    if (auto f = speech.floatChannelData(0)) return std::fabs(f[frame * (format.interleaved ? format.channelCount : 1)]);
    if (auto i = speech.int16ChannelData(0))
      return std::fabs(i[frame * (format.interleaved ? format.channelCount : 1)] / 32767.0);
    return 1.0;
  };
  uint32_t onset = 0;
  while (onset < frames && level(onset) < 0.03) ++onset;
  onset -= std::min<uint32_t>(onset, static_cast<uint32_t>(format.sampleRate * 0.02));
  auto trimmed = PCMBuffer::make(format, frames - onset);
  if (!trimmed) return nullptr;
  const size_t bytesPerFrame = format.bytesPerFramePerBuffer();
  for (size_t b = 0; b < speech.bufferCount(); ++b)
    std::memcpy(trimmed->bufferData(b), speech.bufferData(b) + onset * bytesPerFrame, (frames - onset) * bytesPerFrame);
  trimmed->setFrameLength(frames - onset);
  return trimmed;
}

using DesktopPreCaptureTest = ProgramOnTheDesktop;

TEST_F(DesktopPreCaptureTest, AFirstWordSpokenWithTheKeyPressIsHeard) {
  const std::string display = *testDisplay();
  const fs::path field = home->root / "field.txt";
  // Dual, the engine that listens from the key press.
  ASSERT_TRUE(writeDictationSettings(R"(, "speechEngine": "dual")"));
  const std::string firstWord = "yesterday";
  const std::string sentence = firstWord + " we reviewed the budget together";
  auto spokenBuffer = spokenSentence(sentence);
  ASSERT_TRUE(spokenBuffer) << "flite could not speak";
  auto sudden = withoutLeadingSilence(*spokenBuffer);
  ASSERT_TRUE(sudden);

  auto x = X11Connection::open(display);
  ASSERT_TRUE(x);
  ASSERT_TRUE(showTargetWindow(*x, field)) << "the target window did not appear: " << targetWindowOutput();
  auto logged = [&](const char* line) { return home->logged(line); };
  auto diagnostics = [&] { return home->diagnostics(); };
  ASSERT_TRUE(launchProgram()) << diagnostics();
  // The engine's launch-time warm-up is over before the key goes down.
  ASSERT_TRUE(waitFor(10, [&] { return logged("AudioEngine: pre-warmed the capture at launch"); })) << diagnostics();

  linux_backend::PulseSoundOutput speaker(sound.address());
  speaker.start();
  std::atomic<bool> spoken{false};
  ASSERT_TRUE(keyMonitorListens()) << diagnostics();
  HeldKey rightAlt(*x, XK_Alt_R);
  ASSERT_TRUE(rightAlt.down()) << "no key for Alt_R on this display";
  // The first word as soon as the microphone runs, well before the hold is decided.
  ASSERT_TRUE(waitFor(5, [&] { return logged("PreCapture armed:"); })) << diagnostics();
  speaker.play(sudden, 1.0f, [&spoken] { spoken = true; });
  EXPECT_FALSE(logged("startListening called")) << "the speech began after the hold was decided";
  ASSERT_TRUE(waitFor(20, [&] { return spoken.load(); })) << "the speech did not play";
  rightAlt.release();

  ASSERT_TRUE(home->waitWhileWorking([&] { return !fileText(field).empty(); }))
      << "nothing arrived in the field" << diagnostics();
  EXPECT_TRUE(logged("startListening called")) << "the hold was decided later" << diagnostics();
  EXPECT_TRUE(logged("DUAL_SEED_REPLAY session=1 attempt=1 strategy=anchored ")) << diagnostics();
  const std::string heard = unicode::lowercased(fileText(field));
  EXPECT_EQ(heard.rfind(firstWord, 0), 0u) << "heard: " << heard << diagnostics();

  const auto end = app->stop(10);
  ASSERT_TRUE(end);
  EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 0) << describeEnd(*end) << diagnostics();
}

}  // namespace
}  // namespace vk::testsupport
