/*
 * Exercises a simulated microphone and audio engine, then a WAV reader. Samples queued on the
 * microphone are cut into buffers by the engine and passed to the installed tap on another thread,
 * while the test thread checks what arrived. Delivery is either in lock-step, where deliver asks
 * for a number of buffers, or free-running through play and waitUntilDrained. The WAV test builds
 * its files byte by byte, so that each header field is under its control.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/sim/SimAudio.h"
#include "platform/sim/SimDesktop.h"

namespace vk {
namespace {

using sim::SimAudioEngine;
using sim::SimMicrophone;

// What a tap saw, written on the audio thread.
struct TapLog {
  // Guards the three vectors, which the audio thread appends to and the test thread reads.
  std::mutex mutex;
  std::vector<std::thread::id> threads;
  std::vector<std::vector<float>> firstChannel;
  std::vector<AudioFormat> formats;

  AudioTapBlock block() {
    // The block captures this, so the log has to outlive the tap. The tests declare the log before
    // the tap handle, which is therefore destroyed first.
    return [this](const std::shared_ptr<const PCMBuffer>& buffer) {
      std::lock_guard lock(mutex);
      threads.push_back(std::this_thread::get_id());
      formats.push_back(buffer->format());
      const float* data = buffer->floatChannelData(0);
      // Copies the samples out, so the log does not depend on the buffer after the callback
      // returns. Only channel 0 is kept.
      firstChannel.emplace_back(data, data + buffer->frameLength());
    };
  }
};

TEST(SimAudioTest, DeliversExactlyTheAskedBuffersOnAnAudioThread) {
  auto mic = std::make_shared<SimMicrophone>(AudioFormat::float32(48000, 2));
  // 700 frames fill one buffer of 512 and the first 188 frames of the next, so index 187 is the
  // last sound and 188 the first silence. The third buffer is silent throughout.
  mic->queue(std::vector<float>(700, 0.25f));
  SimAudioEngine engine(mic);
  TapLog log;
  auto tap = engine.installTap(0, 512, engine.inputFormat(0), log.block());
  engine.prepare();
  engine.start();
  engine.deliver(3);
  // Taken only after deliver has returned: the tap needs the same mutex, so holding it during
  // delivery would block both threads. Being declared last, the lock is also released before the
  // tap is removed.
  std::lock_guard lock(log.mutex);
  ASSERT_EQ(log.firstChannel.size(), 3u);
  EXPECT_NE(log.threads[0], std::this_thread::get_id());
  EXPECT_EQ(log.formats[0], AudioFormat::float32(48000, 2));
  EXPECT_EQ(log.firstChannel[0], std::vector<float>(512, 0.25f));
  EXPECT_EQ(log.firstChannel[1][187], 0.25f);
  EXPECT_EQ(log.firstChannel[1][188], 0.0f) << "silence once the script runs dry";
  EXPECT_EQ(log.firstChannel[2], std::vector<float>(512, 0.0f));
  EXPECT_EQ(engine.deliveredCount(), 3u);
}

// In lock-step delivery the test thread waits while the tap runs, so a tap
// may hop to the virtual main queue the way the application's taps do.
TEST(SimAudioTest, LockStepTapsMayHopToTheVirtualMainQueue) {
  sim::SimDesktop desktop;
  auto mic = std::make_shared<SimMicrophone>();
  SimAudioEngine engine(mic);
  int hops = 0;
  std::shared_ptr<MainQueue> main = desktop.time;
  auto tap = engine.installTap(0, 512, engine.inputFormat(0), [main, &hops](const std::shared_ptr<const PCMBuffer>&) {
    // Only queues the increment. The count changes when runUntilIdle runs the queue, which is why
    // each check comes after that call.
    main->async([&hops] { ++hops; });
  });
  engine.start();
  engine.deliver(4);
  desktop.time->runUntilIdle();
  EXPECT_EQ(hops, 4);
  engine.deliver(1);
  desktop.time->runUntilIdle();
  EXPECT_EQ(hops, 5);
}

TEST(SimAudioTest, FreeRunningUsesUpTheQueuedAudio) {
  auto mic = std::make_shared<SimMicrophone>();
  // 24000 / 512 is 46.875, so the last of the 47 buffers holds 448 frames of sound.
  mic->queue(sim::sineWave(440, 0.5f, 0.5, 48000));  // 24000 frames: 47 buffers
  SimAudioEngine engine(mic);
  TapLog log;
  auto tap = engine.installTap(0, 512, engine.inputFormat(0), log.block());
  engine.start();
  engine.play();
  // The count is read only after this wait, because free-running delivery is not tied to the test
  // thread's calls.
  engine.waitUntilDrained();
  EXPECT_EQ(engine.deliveredCount(), 47u);
  engine.stop();
  EXPECT_FALSE(engine.isRunning());
}

TEST(SimAudioTest, OneTapPerBusAndNoDeliveryAfterRemoval) {
  auto mic = std::make_shared<SimMicrophone>();
  SimAudioEngine engine(mic);
  TapLog log;
  AudioTap tap = engine.installTap(0, 512, engine.inputFormat(0), log.block());
  EXPECT_THROW((void)engine.installTap(0, 512, engine.inputFormat(0), log.block()), std::logic_error);
  engine.start();
  engine.deliver(1);
  // Overwriting the handle with an empty one gives up the old handle, and that removes the tap.
  // The five buffers asked for next then leave the delivered count at 1.
  tap = AudioTap();
  engine.deliver(5);
  EXPECT_EQ(engine.deliveredCount(), 1u);
  EXPECT_FALSE(engine.hasTap());
}

TEST(SimAudioTest, TheFactoryForgetsEnginesThatAreGoneAndStillCountsThem) {
  sim::SimAudioEngineFactory factory(std::make_shared<SimMicrophone>());
  auto kept = factory.makeEngine();
  // The returned pointer is discarded, so nothing outside the factory holds this engine and
  // dropFinished lets it go. The made count stays at 2, and lastEngine falls back to the kept one.
  factory.makeEngine();
  factory.dropFinished();
  EXPECT_EQ(factory.madeCount(), 2u);
  EXPECT_EQ(factory.lastEngine(), kept);
}

TEST(SimAudioTest, ScriptedStartFailuresAndFormatChanges) {
  auto mic = std::make_shared<SimMicrophone>();
  // Exactly one start fails. The failure leaves the engine stopped but usable, so the second start
  // succeeds.
  mic->failNextStarts(1, SystemError("sim", 1, "no input device"));
  SimAudioEngine engine(mic);
  EXPECT_THROW(engine.start(), SystemError);
  EXPECT_FALSE(engine.isRunning());
  engine.start();
  EXPECT_TRUE(engine.isRunning());
  // Changed while the engine runs, and the next inputFormat call already reports the new rate.
  mic->setFormat(AudioFormat::float32(16000, 1));
  EXPECT_EQ(engine.inputFormat(0).sampleRate, 16000);
}

// A suspended source runs but hands nothing over, and what it heard meanwhile
// is gone when it resumes.
TEST(SimAudioTest, ASuspendedMicrophoneDeliversNothingAndLosesWhatItHeard) {
  auto mic = std::make_shared<SimMicrophone>();
  mic->queue(std::vector<float>(512, 0.5f));
  mic->queue(std::vector<float>(512, 0.25f));
  SimAudioEngine engine(mic);
  TapLog log;
  auto tap = engine.installTap(0, 512, engine.inputFormat(0), log.block());
  engine.start();
  mic->setSuspended(true);
  // This request uses up the 0.5 buffer without reaching the tap, so the first buffer logged after
  // resuming is the 0.25 one.
  engine.deliver(1);
  EXPECT_TRUE(engine.isRunning());
  EXPECT_EQ(engine.deliveredCount(), 0u);
  mic->setSuspended(false);
  engine.deliver(1);
  std::lock_guard lock(log.mutex);
  ASSERT_EQ(log.firstChannel.size(), 1u);
  EXPECT_EQ(log.firstChannel[0], std::vector<float>(512, 0.25f));
}

void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
  // Binary mode keeps sample bytes that look like line ends from being translated on platforms
  // that do so.
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Writes the lowest byte first, as WAV files need: le(16384, 2) gives the bytes 00 40.
std::string le(uint32_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// Builds a minimal file with one format chunk and one data chunk. Byte rate and frame size are
// derived from the arguments: 16000 Hz, 2 channels and 16 bits give 64000 bytes per second and 4
// bytes per frame.
std::string wav(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits, const std::string& data) {
  std::string fmt = le(format, 2) + le(channels, 2) + le(rate, 4) + le(rate * channels * bits / 8, 4) +
                    le(channels * bits / 8, 2) + le(bits, 2);
  std::string body = "WAVE" + std::string("fmt ") + le(16, 4) + fmt + "data" + le(static_cast<uint32_t>(data.size()), 4) + data;
  // The outer size leaves out its own 8-byte header: 8 bytes of samples give 4 + 24 + 8 + 8 = 44.
  return "RIFF" + le(static_cast<uint32_t>(body.size()), 4) + body;
}

TEST(SimAudioTest, ReadsWavFiles) {
  sim::TemporaryFolders folders;
  // An output stream does not create missing folders, so the folder has to exist before the first
  // write.
  std::filesystem::create_directories(folders.temporary());
  auto path = folders.temporary() / "speech.wav";

  // 16-bit stereo: frames (16384, -16384) and (32767, 32767) mix down.
  writeBytes(path, wav(1, 2, 16000, 16, le(16384, 2) + le(static_cast<uint16_t>(-16384), 2) + le(32767, 2) + le(32767, 2)));
  auto audio = sim::readWav(path);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->sampleRate, 16000);
  ASSERT_EQ(audio->samples.size(), 2u);
  EXPECT_FLOAT_EQ(audio->samples[0], 0.0f);
  // The tolerance is needed because 32767 / 32768 is about 0.99997, not quite 1.
  EXPECT_NEAR(audio->samples[1], 1.0f, 1e-4);

  float value = -0.5f;
  uint32_t bits;
  // Copies the bit pattern of the float so that le can write it as an integer. Format 3 in the
  // header marks floating-point samples, where 1 marks integer PCM.
  std::memcpy(&bits, &value, 4);
  writeBytes(path, wav(3, 1, 48000, 32, le(bits, 4)));
  audio = sim::readWav(path);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->samples, std::vector<float>{-0.5f});

  // The RIFF and WAVE tags are in place, but no format or data chunk follows, so the reader
  // returns nothing.
  writeBytes(path, "RIFF....WAVEjunk");
  EXPECT_FALSE(sim::readWav(path));
  writeBytes(path, wav(1, 1, 16000, 8, "ab"));  // 8-bit audio is not read
  EXPECT_FALSE(sim::readWav(path));
  EXPECT_FALSE(sim::readWav(folders.temporary() / "missing.wav"));
}

}  // namespace
}  // namespace vk
