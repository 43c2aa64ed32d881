#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <numbers>
#include <optional>
#include <thread>
#include <vector>

#include "PulseTestServer.h"
#include "platform/SystemError.h"
#include "platform/linux/EventLoop.h"
#include "platform/linux/PulseAudioDevices.h"
#include "platform/linux/PulseAudioEngine.h"
#include "platform/linux/PulseSoundOutput.h"

namespace vk::linux_backend {
namespace {

using namespace std::chrono_literals;

// Waits on the test's thread for something another thread does.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::shared_ptr<PCMBuffer> tone(double seconds, double rate = 44100) {
  const auto frames = static_cast<uint32_t>(seconds * rate);
  auto buffer = PCMBuffer::make(AudioFormat::float32(rate, 1), frames);
  buffer->setFrameLength(frames);
  for (uint32_t i = 0; i < frames; ++i)
    buffer->floatChannelData(0)[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * i / rate));
  return buffer;
}

class PulseAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server.running()) GTEST_SKIP() << "no private sound server for this test: " << server.failure();
  }

  // What `call` gives while the server stands stopped, answering nothing;
  // none when it was still waiting after 15 s. The server goes on after.
  template <typename Result>
  std::optional<Result> whileFrozen(const std::function<Result()>& call) {
    server.freeze(true);
    auto asked = std::async(std::launch::async, call);
    const bool returned = asked.wait_for(15s) == std::future_status::ready;
    server.freeze(false);
    if (!returned) return std::nullopt;
    return asked.get();
  }

  // How many capture ("source-outputs") or playback ("sink-inputs") streams
  // the server has open; -1 when pactl cannot tell.
  int serverStreams(const std::string& kind) const {
    const std::string command = "env HOME=" + server.folder().string() + " XDG_RUNTIME_DIR=" + server.folder().string() +
                                " pactl -s " + server.address() + " list short " + kind + " 2>/dev/null";
    FILE* listing = popen(command.c_str(), "r");
    if (!listing) return -1;
    int lines = 0;
    for (int c; (c = std::fgetc(listing)) != EOF;) lines += c == '\n';
    return pclose(listing) == 0 ? lines : -1;
  }

  testsupport::PulseTestServer server;
};

TEST_F(PulseAudioTest, DescribesTheDefaultSinkAndItsMonitorAsTheDefaultSource) {
  PulseAudioDevices devices(server.address());
  auto output = devices.defaultDevice(AudioDirection::output);
  auto input = devices.defaultDevice(AudioDirection::input);
  ASSERT_TRUE(output && *output != 0);
  ASSERT_TRUE(input && *input != 0);
  EXPECT_NE(*output, *input);  // sink 0 and source 0 are different devices

  EXPECT_EQ(devices.transportType(*output), transport::virtualDevice);
  EXPECT_TRUE(devices.name(*output).has_value());
  EXPECT_EQ(devices.streamConfiguration(*output, AudioDirection::output), std::vector<uint32_t>{2});
  EXPECT_FALSE(devices.streamConfiguration(*output, AudioDirection::input).has_value());
  EXPECT_EQ(devices.nominalSampleRate(*output), 44100.0);
  EXPECT_FALSE(devices.inputStreamSampleRate(*output).has_value());

  EXPECT_EQ(devices.streamConfiguration(*input, AudioDirection::input), std::vector<uint32_t>{2});
  EXPECT_EQ(devices.inputStreamSampleRate(*input), 44100.0);
  // A device the server does not have reads as nothing.
  EXPECT_FALSE(devices.name(pulseDeviceID(AudioDirection::output, 4000)).has_value());

  PulseAudioEngine engine(server.address());
  EXPECT_EQ(engine.inputFormat(0), AudioFormat::float32(44100, 2));
}

TEST_F(PulseAudioTest, ABluezSinkIsBluetoothAndBecomingDefaultTellsTheOutputListeners) {
  // Chosen explicitly, the default source no longer follows the default sink.
  ASSERT_EQ(server.pactl({"set-default-source", "vk_test.monitor"}), 0);
  PulseAudioDevices devices(server.address());
  ThreadQueueFactory queues;
  auto queue = queues.makeSerialQueue("com.vantrelkesto.test.deviceChanges");
  std::atomic<int> outputChanges{0}, inputChanges{0};
  Subscription onOutput = devices.addDefaultDeviceListener(AudioDirection::output, queue, [&] { ++outputChanges; });
  Subscription onInput = devices.addDefaultDeviceListener(AudioDirection::input, queue, [&] { ++inputChanges; });
  ASSERT_TRUE(onOutput.isActive() && onInput.isActive());

  ASSERT_EQ(server.pactl({"load-module", "module-null-sink", "sink_name=bluez_sink.00_1B_66_A1_B2_C3.a2dp_sink"}), 0);
  ASSERT_EQ(server.pactl({"set-default-sink", "bluez_sink.00_1B_66_A1_B2_C3.a2dp_sink"}), 0);
  EXPECT_TRUE(eventually([&] { return outputChanges > 0; }));
  auto output = devices.defaultDevice(AudioDirection::output);
  ASSERT_TRUE(output && *output != 0);
  EXPECT_EQ(devices.transportType(*output), transport::bluetooth);
  queue->sync([] {});
  EXPECT_EQ(inputChanges, 0);

  // Once dropped, the listener hears nothing more; a second cancel does nothing.
  onOutput.cancel();
  onOutput.cancel();
  const int heard = outputChanges;
  ASSERT_EQ(server.pactl({"set-default-sink", "vk_test"}), 0);
  ASSERT_EQ(server.pactl({"set-default-source", "bluez_sink.00_1B_66_A1_B2_C3.a2dp_sink.monitor"}), 0);
  EXPECT_TRUE(eventually([&] { return inputChanges > 0; }));
  queue->sync([] {});
  EXPECT_EQ(outputChanges, heard);
}

// A microphone plugged in or taken away, and the server going, are heard as
// they happen: each listener call finds the state changed, and a source's
// own changes (its volume) call nobody.
TEST_F(PulseAudioTest, AMicrophoneComingOrGoingTellsTheInputStateListeners) {
  // The monitor of the only sink is the only source; without the sink there is none.
  ASSERT_EQ(server.pactl({"unload-module", "module-null-sink"}), 0);
  PulseAudioDevices devices(server.address());
  ASSERT_EQ(devices.inputState(), AudioInputState::noMicrophone);
  ThreadQueueFactory queues;
  auto queue = queues.makeSerialQueue("com.vantrelkesto.test.inputState");
  std::mutex lock;
  std::vector<AudioInputState> heard;
  Subscription listener = devices.addInputStateListener(queue, [&] {
    const AudioInputState now = devices.inputState();
    std::lock_guard guard(lock);
    heard.push_back(now);
  });
  auto lastHeard = [&]() -> std::optional<AudioInputState> {
    std::lock_guard guard(lock);
    if (heard.empty()) return std::nullopt;
    return heard.back();
  };

  ASSERT_EQ(server.pactl({"load-module", "module-null-source", "source_name=vk_microphone"}), 0);
  EXPECT_TRUE(eventually([&] { return lastHeard() == AudioInputState::available; }));
  ASSERT_EQ(server.pactl({"set-source-volume", "vk_microphone", "40%"}), 0);
  ASSERT_EQ(server.pactl({"unload-module", "module-null-source"}), 0);
  EXPECT_TRUE(eventually([&] { return lastHeard() == AudioInputState::noMicrophone; }));
  server.kill();
  EXPECT_TRUE(eventually([&] { return lastHeard() == AudioInputState::noSoundServer; }));
  queue->sync([] {});
  std::lock_guard guard(lock);
  // One call per change, and perhaps one more for the state the devices found at first.
  EXPECT_LE(heard.size(), 4u);
}

TEST_F(PulseAudioTest, MainVolumeRoundTripsThroughTheServer) {
  PulseAudioDevices devices(server.address());
  auto sink = devices.defaultOutputDevice();
  ASSERT_TRUE(sink.has_value());
  EXPECT_TRUE(devices.hasSettableMainVolume(*sink));
  EXPECT_FALSE(devices.hasSettableMainVolume(*devices.defaultDevice(AudioDirection::input)));
  EXPECT_NEAR(*devices.mainVolume(*sink), 1.0f, 1e-4);

  ASSERT_EQ(server.pactl({"set-sink-volume", "vk_test", "80%", "40%"}), 0);
  EXPECT_NEAR(*devices.mainVolume(*sink), 0.8f, 1e-3);
  ASSERT_EQ(devices.setMainVolume(*sink, 0.4f), 0);
  EXPECT_NEAR(*devices.mainVolume(*sink), 0.4f, 1e-3);
  // A sink lowered to nothing comes back up.
  ASSERT_EQ(devices.setMainVolume(*sink, 0.0f), 0);
  EXPECT_NEAR(*devices.mainVolume(*sink), 0.0f, 1e-4);
  ASSERT_EQ(devices.setMainVolume(*sink, 0.6f), 0);
  EXPECT_NEAR(*devices.mainVolume(*sink), 0.6f, 1e-3);

  EXPECT_NE(devices.setMainVolume(*sink, std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_NE(devices.setMainVolume(pulseDeviceID(AudioDirection::output, 4000), 0.5f), 0);
}

// A server that stops answering holds no caller until libpulse gives up after
// 30 s (the volume restore at quit waited that long): each query gives up on
// its own, and the connection serves again once the server goes on.
TEST_F(PulseAudioTest, AServerThatAnswersNothingHoldsNoQuery) {
  PulseAudioDevices devices(server.address());
  const auto sink = devices.defaultOutputDevice();
  ASSERT_TRUE(sink.has_value());
  const struct {
    const char* name;
    std::function<bool()> answered;
  } queries[] = {
      {"default output", [&] { return devices.defaultOutputDevice().has_value(); }},
      {"main volume", [&] { return devices.mainVolume(*sink).has_value(); }},
      {"set volume", [&] { return devices.setMainVolume(*sink, 0.5f) == 0; }},
  };
  for (const auto& query : queries) {
    SCOPED_TRACE(query.name);
    const auto answered = whileFrozen(query.answered);
    ASSERT_TRUE(answered.has_value()) << "still waiting for a server that answers nothing";
    EXPECT_FALSE(*answered);
    EXPECT_TRUE(query.answered());
  }
}

// Connecting is a wait on the server too: one that accepts the socket and
// then answers nothing held a capture or a playback start for libpulse's
// 30 s. The start gives up on its own with the reason, and the same object
// connects afresh once the server goes on.
TEST_F(PulseAudioTest, AServerThatAnswersNothingHoldsNoConnection) {
  auto engine = std::make_shared<PulseAudioEngine>(server.address());
  auto output = std::make_shared<PulseSoundOutput>(server.address());
  const struct {
    const char* name;
    std::function<std::string()> start;  // what it throws; empty once started
  } starts[] = {
      {"capture", [engine] { return testsupport::startError([&] { engine->start(); }); }},
      {"playback", [output] { return testsupport::startError([&] { output->start(); }); }},
  };
  for (const auto& connecting : starts) {
    SCOPED_TRACE(connecting.name);
    const auto failure = whileFrozen(connecting.start);
    ASSERT_TRUE(failure.has_value()) << "still connecting to a server that answers nothing";
    EXPECT_THAT(*failure, ::testing::HasSubstr("PulseAudio: no sound server: no answer within 2 s"));
    EXPECT_EQ(connecting.start(), "");
  }
}

// A server that takes the connection and the queries and then readies no
// capture stream held the caller until libpulse gave up after 30 s: the
// capture in a new tap's format is a stream start with nothing to ask first.
// It gives up on its own, leaves no capture behind on the server, and the
// next start records afresh.
TEST_F(PulseAudioTest, AServerThatReadiesNoStreamHoldsNoCaptureStart) {
  PulseAudioEngine engine(server.address());
  engine.start();
  ASSERT_TRUE(engine.isRunning());
  const AudioFormat tapFormat = AudioFormat::float32(16000, 1);
  ASSERT_NE(engine.inputFormat(0), tapFormat);
  std::atomic<int> buffers{0};
  auto tap = whileFrozen(std::function<AudioTap()>(
      [&] { return engine.installTap(0, 512, tapFormat, [&](const std::shared_ptr<const PCMBuffer>&) { ++buffers; }); }));
  ASSERT_TRUE(tap.has_value()) << "still waiting for a capture stream the server never readies";
  EXPECT_FALSE(engine.isRunning());
  EXPECT_TRUE(eventually([&] { return serverStreams("source-outputs") == 0; })) << "a capture left open on the server";

  engine.start();
  EXPECT_TRUE(engine.isRunning());
  EXPECT_TRUE(eventually([&] { return buffers > 0; }));
  EXPECT_EQ(serverStreams("source-outputs"), 1);
}

TEST_F(PulseAudioTest, CapturesWhatThePlayerPlaysInTapBuffersOfTheTapsFormat) {
  PulseAudioEngine engine(server.address());
  PulseSoundOutput output(server.address());
  std::mutex mutex;
  std::vector<std::shared_ptr<const PCMBuffer>> captured;
  const AudioFormat tapFormat = engine.inputFormat(0);
  AudioTap tap = engine.installTap(0, 512, tapFormat, [&](const std::shared_ptr<const PCMBuffer>& buffer) {
    std::lock_guard lock(mutex);
    captured.push_back(buffer);
  });
  EXPECT_THROW((void)engine.installTap(0, 512, tapFormat, [](const std::shared_ptr<const PCMBuffer>&) {}),
               std::logic_error);
  engine.start();
  EXPECT_TRUE(engine.isRunning());

  output.start();
  // A new buffer replaces the one that plays, and only its own completion runs.
  std::atomic<int> replaced{0}, played{0};
  output.play(tone(2.0), 1.0f, [&] { ++replaced; });
  output.play(tone(0.3), 1.0f, [&] { ++played; });
  EXPECT_TRUE(output.isPlaying());
  ASSERT_TRUE(eventually([&] { return played == 1; }));
  EXPECT_FALSE(output.isPlaying());
  EXPECT_EQ(replaced, 0);
  EXPECT_TRUE(eventually([&] { return serverStreams("sink-inputs") == 0; })) << "a replaced sound left open on the server";
  tap.remove();
  engine.stop();
  EXPECT_FALSE(engine.isRunning());

  float loudest = 0;
  std::lock_guard lock(mutex);
  ASSERT_FALSE(captured.empty());
  for (const auto& buffer : captured) {
    ASSERT_EQ(buffer->format(), tapFormat);
    ASSERT_EQ(buffer->frameLength(), 512u);
    for (uint32_t i = 0; i < 512; ++i) loudest = std::max(loudest, std::fabs(buffer->floatChannelData(1)[i]));
  }
  EXPECT_NEAR(loudest, 0.5f, 0.05f);
}

TEST_F(PulseAudioTest, StoppingThePlayerCutsTheSoundOffWithoutItsCompletion) {
  PulseSoundOutput output(server.address());
  output.start();
  std::atomic<bool> completed{false};
  output.play(tone(2.0), 1.0f, [&] { completed = true; });
  std::this_thread::sleep_for(100ms);
  output.stopPlayer();
  EXPECT_FALSE(output.isPlaying());
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(completed);


  output.stop();
  EXPECT_FALSE(output.isRunning());
  output.play(tone(0.1), 1.0f, [&] { completed = true; });
  EXPECT_FALSE(output.isPlaying());
}

// A sound cut off before the server has made its stream (a slow server, a
// sink waking) stayed open on the server once it answered, for as long as
// the output lived.
TEST_F(PulseAudioTest, ASoundCutOffBeforeTheServerAnswersLeavesNoStreamBehind) {
  PulseSoundOutput output(server.address());
  output.start();
  std::atomic<bool> completed{false};
  server.freeze(true);
  output.play(tone(2.0), 1.0f, [&] { completed = true; });
  output.stopPlayer();
  server.freeze(false);
  EXPECT_TRUE(eventually([&] { return serverStreams("sink-inputs") == 0; })) << "a sound left open on the server";
  EXPECT_FALSE(completed);
}

TEST_F(PulseAudioTest, AStartWithoutAnInputDeviceSaysSo) {
  // The monitor of the only sink is the only source; without the sink there is none.
  ASSERT_EQ(server.pactl({"unload-module", "module-null-sink"}), 0);
  PulseAudioEngine engine(server.address());
  EXPECT_THAT(testsupport::startError([&] { engine.start(); }),
              ::testing::HasSubstr("PulseAudio: no audio input device"));
  PulseSoundOutput output(server.address());
  EXPECT_THAT(testsupport::startError([&] { output.start(); }), ::testing::HasSubstr("PulseAudio: "));
}

TEST_F(PulseAudioTest, WhenTheServerGoesAwayCaptureAndPlaybackStopAndBothDefaultsChange) {
  PulseAudioEngine engine(server.address());
  AudioTap tap = engine.installTap(0, 512, engine.inputFormat(0), [](const std::shared_ptr<const PCMBuffer>&) {});
  engine.start();
  PulseSoundOutput output(server.address());
  output.start();
  output.play(tone(5.0), 1.0f, nullptr);
  PulseAudioDevices devices(server.address());
  ThreadQueueFactory queues;
  auto queue = queues.makeSerialQueue("com.vantrelkesto.test.deviceChanges");
  std::atomic<int> changes{0};
  Subscription onInput = devices.addDefaultDeviceListener(AudioDirection::input, queue, [&] { ++changes; });
  Subscription onOutput = devices.addDefaultDeviceListener(AudioDirection::output, queue, [&] { ++changes; });
  ASSERT_TRUE(engine.isRunning() && output.isPlaying());

  server.kill();
  EXPECT_TRUE(eventually([&] { return !engine.isRunning(); }));
  EXPECT_TRUE(eventually([&] { return !output.isPlaying() && !output.isRunning(); }));
  EXPECT_TRUE(eventually([&] { return changes == 2; }));
  EXPECT_FALSE(devices.defaultDevice(AudioDirection::input).has_value());
  EXPECT_THAT(testsupport::startError([&] { engine.start(); }), ::testing::HasSubstr("PulseAudio: no sound server"));
}

}  // namespace
}  // namespace vk::linux_backend
