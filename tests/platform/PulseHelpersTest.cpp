/*
 * Checks the PulseAudio backend's conversions and failure answers without a running sound server.
 * The first tests feed tables or small buffers to functions that map device IDs, transports,
 * volumes, formats and samples, and compare the results with values worked out by hand. The sound
 * file tests write their input into a temporary folder that the fixture makes and removes around
 * each test. The last test points the engine, device list and sound output at a socket path with
 * no server behind it and checks how each one reports that.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <vector>

#include "PulseTestServer.h"
#include "platform/SystemError.h"
#include "platform/linux/EventLoop.h"
#include "platform/linux/PulseAudioDevices.h"
#include "platform/linux/PulseAudioEngine.h"
#include "platform/linux/PulseFormats.h"
#include "platform/linux/PulseSoundOutput.h"
#include "platform/linux/SampleRateConverter.h"

namespace vk::linux_backend {
namespace {

// An ID is the index plus one, with the top bit set for input: output 41 gives 42, input 41 gives
// 0x80000000 + 42 = 0x8000002a. Adding one keeps index 0 apart from ID 0, which means unknown.
TEST(PulseDeviceIDTest, KeepsDirectionAndIndexApartAndZeroUnknown) {
  struct Case {
    AudioDirection direction;
    uint32_t index;
    AudioDeviceID id;
  };
  const Case cases[] = {
      {AudioDirection::output, 0, 1},
      {AudioDirection::input, 0, 0x80000001u},
      {AudioDirection::output, 41, 42},
      {AudioDirection::input, 41, 0x8000002au},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pulseDeviceID(c.direction, c.index), c.id) << c.index;
    auto back = pulseDeviceIndex(c.id);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->first, c.direction);
    EXPECT_EQ(back->second, c.index);
  }
  // The server's invalid index and anything that would reach the direction bit are unknown.
  EXPECT_EQ(pulseDeviceID(AudioDirection::output, PA_INVALID_INDEX), 0u);
  // 0x7fffffff plus one is 0x80000000, which would run into the direction bit, so the result is 0.
  EXPECT_EQ(pulseDeviceID(AudioDirection::input, 0x7fffffffu), 0u);
  EXPECT_FALSE(pulseDeviceIndex(0).has_value());
  // The direction bit alone carries no index, so it is as unknown as 0.
  EXPECT_FALSE(pulseDeviceIndex(0x80000000u).has_value());
}

// A name starting with "bluez_" or a bus of "bluetooth" is enough by itself for Bluetooth.
// Otherwise the bus decides, and an empty one means virtual. "my_bluez_copy" shows that "bluez"
// further into the name does not count.
TEST(PulseTransportTest, BluetoothByBusOrBluezNameThenUsbVirtualAndBuiltIn) {
  struct Case {
    const char* name;
    const char* bus;
    uint32_t transport;
  };
  const Case cases[] = {
      {"bluez_sink.00_1B_66_A1_B2_C3.a2dp_sink", "", transport::bluetooth},
      {"bluez_source.00_1B_66_A1_B2_C3.handsfree_head_unit", "bluetooth", transport::bluetooth},
      {"bluez_sink.00_1B_66_A1_B2_C3.a2dp_sink.monitor", "", transport::bluetooth},
      {"alsa_output.headset", "bluetooth", transport::bluetooth},
      {"alsa_input.usb-Blue_Yeti-00.analog-stereo", "usb", transport::usb},
      {"alsa_output.pci-0000_00_1f.3.analog-stereo", "pci", transport::builtIn},
      {"alsa_input.platform-snd_aloop.0.analog-stereo", "platform", transport::builtIn},
      {"vk_test", "", transport::virtualDevice},
      {"vk_test.monitor", "", transport::virtualDevice},
      {"my_bluez_copy", "", transport::virtualDevice},
  };
  for (const auto& c : cases) EXPECT_EQ(pulseTransportType(c.name, c.bus), c.transport) << c.name;
}

TEST(PulseVolumeTest, FractionOfNormalVolumeBothWays) {
  EXPECT_FLOAT_EQ(pulseVolumeFraction(PA_VOLUME_NORM), 1.0f);
  // The fraction is linear in the raw volume value, so half of PA_VOLUME_NORM reads as 0.5.
  EXPECT_FLOAT_EQ(pulseVolumeFraction(PA_VOLUME_NORM / 2), 0.5f);
  EXPECT_FLOAT_EQ(pulseVolumeFraction(PA_VOLUME_MUTED), 0.0f);
  // A boosted sink reads above 1, so a saved volume comes back as it was.
  EXPECT_NEAR(pulseVolumeFraction(pulseVolumeFromFraction(1.25f)), 1.25f, 1e-4);
  // Volumes are whole steps of 1/65536, so a round trip may be off by up to one step: 0.37 * 65536
  // = 24248.32 has to become an integer.
  for (float v : {0.0f, 0.05f, 0.37f, 0.5f, 1.0f})
    EXPECT_NEAR(pulseVolumeFraction(pulseVolumeFromFraction(v)), v, 1.0 / PA_VOLUME_NORM) << v;

  EXPECT_EQ(pulseVolumeFromFraction(-0.2f), PA_VOLUME_MUTED);
  EXPECT_EQ(pulseVolumeFromFraction(std::numeric_limits<float>::quiet_NaN()), PA_VOLUME_MUTED);
  // 1e9 times the normal volume does not fit in 32 bits, so the result has to stop at the maximum
  // instead of wrapping round.
  EXPECT_EQ(pulseVolumeFromFraction(1e9f), PA_VOLUME_MAX);
}

// A 64-bit float buffer travels as 32-bit float. A rate that is zero or not whole, a channel count
// of zero or above PA_CHANNELS_MAX, and the format "other" give no sample spec.
TEST(PulseFormatTest, SampleSpecOnlyForFormatsTheServerCarries) {
  struct Case {
    AudioFormat format;
    bool carried;
    pa_sample_format_t sample;
  };
  const Case cases[] = {
      {AudioFormat::float32(44100, 2), true, PA_SAMPLE_FLOAT32NE},
      {{PCMCommonFormat::float64, 48000, 1, false}, true, PA_SAMPLE_FLOAT32NE},
      {AudioFormat::int16(16000, 1), true, PA_SAMPLE_S16NE},
      {{PCMCommonFormat::int32, 96000, 2, true}, true, PA_SAMPLE_S32NE},
      {{PCMCommonFormat::other, 48000, 2, false}, false, PA_SAMPLE_INVALID},
      {AudioFormat::float32(0, 2), false, PA_SAMPLE_INVALID},
      {AudioFormat::float32(44100.5, 2), false, PA_SAMPLE_INVALID},
      {AudioFormat::float32(48000, 0), false, PA_SAMPLE_INVALID},
      {AudioFormat::float32(48000, PA_CHANNELS_MAX + 1), false, PA_SAMPLE_INVALID},
  };
  for (const auto& c : cases) {
    auto sampleFormat = pulseSampleFormat(c.format);
    ASSERT_EQ(sampleFormat.has_value(), c.carried) << c.format.sampleRate << " " << c.format.channelCount;
    // Refused formats end here, since there is no spec to look into.
    if (!sampleFormat) continue;
    EXPECT_EQ(sampleFormat->format, c.sample);
    EXPECT_EQ(sampleFormat->rate, static_cast<uint32_t>(c.format.sampleRate));
    EXPECT_EQ(sampleFormat->channels, c.format.channelCount);
    // Holds for planar sources too, such as the float64 case: the wire layout does not follow the
    // buffer's.
    EXPECT_TRUE(pulseWireFormat(*sampleFormat).interleaved);
  }
}

TEST(PulseSoundOutputTest, SamplesAreInterleavedAndScaledByTheClampedVolume) {
  SampleRateConverterFactory converters;
  auto stereo = PCMBuffer::make(AudioFormat::float32(48000, 2), 3);
  stereo->setFrameLength(3);
  const float left[] = {0.2f, -0.4f, 0.8f}, right[] = {1.0f, 0.0f, -1.0f};
  std::copy(left, left + 3, stereo->floatChannelData(0));
  std::copy(right, right + 3, stereo->floatChannelData(1));

  auto half = interleavedSamples(*stereo, 0.5f, converters);
  // Frame by frame, left then right, each times 0.5: (0.2, 1.0) gives 0.1, 0.5; (-0.4, 0.0) gives
  // -0.2, 0.0; (0.8, -1.0) gives 0.4, -0.5.
  const std::vector<float> expected = {0.1f, 0.5f, -0.2f, 0.0f, 0.4f, -0.5f};
  ASSERT_EQ(half.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_FLOAT_EQ(half[i], expected[i]) << i;

  auto loud = interleavedSamples(*stereo, 3.0f, converters);
  // Index 1 is the right sample of the first frame, 1.0, which a volume of 3 leaves at 1.0.
  EXPECT_FLOAT_EQ(loud[1], 1.0f);
  // A NaN volume must give silence, not NaN samples.
  for (float sample : interleavedSamples(*stereo, std::numeric_limits<float>::quiet_NaN(), converters))
    EXPECT_EQ(sample, 0.0f);

  auto int16 = PCMBuffer::make(AudioFormat::int16(16000, 1), 2);
  int16->setFrameLength(2);
  // Full scale is 32768, so 16384 becomes 0.5 and -32768 becomes -1.0.
  int16->int16ChannelData(0)[0] = 16384;
  int16->int16ChannelData(0)[1] = -32768;
  auto converted = interleavedSamples(*int16, 1.0f, converters);
  ASSERT_EQ(converted.size(), 2u);
  EXPECT_NEAR(converted[0], 0.5f, 1e-4);
  EXPECT_NEAR(converted[1], -1.0f, 1e-4);
}

// Gives each test its own folder, because GoogleTest builds a new fixture object per test and the
// folder's name includes that object's address. TearDown deletes the folder with everything
// written in it.
class SoundFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("vk-sound-file-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
               std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Takes interleaved samples in -1 to 1 and stores them as 16-bit PCM. The channel count must be
  // at least 1, as it divides the sample count.
  std::filesystem::path writeWav(const char* name, int rate, int channels, const std::vector<float>& samples) {
    auto path = folder_ / name;
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    // The count is in frames, not samples: 4 samples in 2 channels are 2 frames.
    sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size() / channels));
    // Closing completes the file, so the returned path can be read at once.
    sf_close(file);
    return path;
  }

  std::filesystem::path folder_;
};

// The sample vector counts every channel, so 2 stereo frames give 4 values. The tolerance covers
// the rounding to 16 bits.
TEST_F(SoundFileTest, DecodesInterleavedFloatsWithRateAndChannels) {
  auto path = writeWav("cue.wav", 22050, 2, {0.5f, -0.5f, 0.25f, -0.25f});
  DecodedSound sound = decodeSoundFile(path);
  EXPECT_EQ(sound.sampleRate, 22050u);
  EXPECT_EQ(sound.channels, 2u);
  ASSERT_EQ(sound.samples.size(), 4u);
  EXPECT_NEAR(sound.samples[0], 0.5f, 1e-3);
  EXPECT_NEAR(sound.samples[3], -0.25f, 1e-3);
}

// Content that is no sound, a missing file and an overlong sound all end in the same exception
// type.
TEST_F(SoundFileTest, RefusesWhatIsNotAShortSound) {
  std::ofstream(folder_ / "text.wav") << "not a sound";
  EXPECT_THROW(decodeSoundFile(folder_ / "text.wav"), SystemError);
  EXPECT_THROW(decodeSoundFile(folder_ / "missing.wav"), SystemError);
  // Longer than a system sound may be: refused before it is decoded whole.
  auto path = writeWav("long.wav", 8000, 1, std::vector<float>(8000 * 31, 0.0f));
  // 8000 * 31 frames at 8000 Hz last 31 seconds.
  EXPECT_THROW(decodeSoundFile(path), SystemError);
}

// Every backend answers a server that is not there the way its interface says.
TEST(PulseWithoutServerTest, EachBackendReportsTheMissingServer) {
  const std::string nowhere = "unix:/nonexistent/vantrel-kesto/native";
  PulseAudioEngine engine(nowhere);
  // Asking for the format does not throw; zero channels tell the caller that there is no input.
  EXPECT_EQ(engine.inputFormat(0).channelCount, 0u);
  // startError returns an empty string when nothing is thrown, so a start that succeeded would
  // fail this check as well.
  EXPECT_THAT(testsupport::startError([&] { engine.start(); }), ::testing::HasSubstr("PulseAudio: no sound server"));
  EXPECT_FALSE(engine.isRunning());

  PulseAudioDevices devices(nowhere);
  EXPECT_FALSE(devices.defaultDevice(AudioDirection::input).has_value());
  EXPECT_FALSE(devices.defaultOutputDevice().has_value());
  // Setting the volume reports failure by a non-zero status, while adding a listener below throws.
  EXPECT_NE(devices.setMainVolume(1, 0.5f), 0);
  auto queue = std::make_shared<ThreadSerialQueue>("com.vantrelkesto.test.devices");
  EXPECT_THROW((void)devices.addDefaultDeviceListener(AudioDirection::input, queue, [] {}), SystemError);

  PulseSoundOutput output(nowhere);
  // Unlike the engine's input format, the output format has a usable value even with no server: 48
  // kHz stereo float.
  EXPECT_EQ(output.outputFormat(), AudioFormat::float32(48000, 2));
  EXPECT_THAT(testsupport::startError([&] { output.start(); }), ::testing::HasSubstr("PulseAudio: no sound server"));
  EXPECT_FALSE(output.isRunning());
}

}  // namespace
}  // namespace vk::linux_backend
