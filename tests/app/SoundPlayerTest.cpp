/*
 * Checks when SoundPlayer plays its start and stop cues, how long it keeps the output running, and
 * what it does when files, conversion or the output fail. make() builds a player from a simulated
 * output, fake converters and copies of the real cue files; the tests ask for cues, move the
 * virtual clock and read what the output recorded. Asking for a cue only queues it, so the tests
 * then advance the clock, run the queue or call releaseEngine(). The last test measures the real
 * cue files instead.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/SoundPlayer.h"
#include "platform/FileIO.h"
#include "platform/SystemError.h"
#include "platform/WavFile.h"
#include "platform/sim/SimDesktop.h"
#include "platform/sim/SimSoundOutput.h"
#include "support/LogCapture.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

const fs::path repoSounds = fs::path(VK_SOURCE_DIR) / "resources" / "Sounds";

// Converts by handing over silence of the right length, or fails the way it was told.
class FakeConverters : public AudioConverterFactory {
 public:
  enum class Mode { works, cannotCreate, throwsOnConvert };

  std::unique_ptr<AudioConverter> makeConverter(const AudioFormat& from, const AudioFormat& to) override {
    // Counted before the null return, so failed attempts count too.
    ++made;
    if (mode == Mode::cannotCreate) return nullptr;
    return std::make_unique<Converter>(from, to, mode == Mode::throwsOnConvert);
  }

  Mode mode = Mode::works;
  int made = 0;

 private:
  class Converter : public AudioConverter {
   public:
    Converter(AudioFormat from, AudioFormat to, bool fails) : from_(from), to_(to), fails_(fails) {}
    const AudioFormat& inputFormat() const override { return from_; }
    const AudioFormat& outputFormat() const override { return to_; }
    void reset() override {}
    void convert(PCMBuffer& output, const InputBlock& input) override {
      if (fails_) throw SystemError("Converter", -10868, "format not supported");
      ConverterInputStatus status;
      // The comma calls input first and then tests the status it has just set. The loop only
      // drains the source until it stops reporting haveData; the data itself is not used.
      while (input(output.frameCapacity(), status), status == ConverterInputStatus::haveData) {
      }
      // Claims the whole capacity as converted, so the length of a cue in the tests is the
      // capacity the player chose for it.
      output.setFrameLength(output.frameCapacity());
    }

   private:
    AudioFormat from_, to_;
    bool fails_;
  };
};

class SoundPlayerTest : public ::testing::Test {
 protected:
  // Works on copies because a test overwrites and deletes cue files. They must be there before
  // make(), since the player loads its cues when it is created.
  SoundPlayerTest() {
    fs::create_directories(sounds);
    fs::copy_file(repoSounds / "dictation_on.wav", sounds / "dictation_on.wav");
    fs::copy_file(repoSounds / "dictation_off.wav", sounds / "dictation_off.wav");
  }

  // Takes output and converters as they are now, so a test that wants another output must replace
  // it before the call. The Bluetooth answer is read from the fixture whenever the player asks.
  std::shared_ptr<SoundPlayer> make() {
    return SoundPlayer::create({output, converters, desktop.time, desktop.defaults, desktop.folders,
                                [this] { return bluetoothRoute; }});
  }

  // 7497 frames at 44100 Hz; the tests use it for both cues.
  double cueSeconds() const { return 0.17; }

  sim::SimDesktop desktop;
  testing::LogCapture logs{desktop};
  fs::path sounds = desktop.folders->resources() / "Sounds";
  std::shared_ptr<sim::SimSoundOutput> output = std::make_shared<sim::SimSoundOutput>(*desktop.time);
  std::shared_ptr<FakeConverters> converters = std::make_shared<FakeConverters>();
  bool bluetoothRoute = false;
};

TEST_F(SoundPlayerTest, CuesPlayAtTheirVolumesUnlessSwitchedOffOrOnBluetooth) {
  const struct {
    const char* name;
    std::optional<nlohmann::json> soundEnabled;
    bool bluetooth;
    bool plays;
  } cases[] = {
      {"setting absent", std::nullopt, false, true},
      {"setting on", true, false, true},
      {"setting not a Bool", "loud", false, true},
      {"setting off", false, false, false},
      {"Bluetooth default device", std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop.defaults->remove("soundEnabled");
    if (c.soundEnabled) desktop.defaults->set("soundEnabled", *c.soundEnabled);
    bluetoothRoute = c.bluetooth;
    // A fresh output per case, since its lists and counters add up; make() has to come after it.
    output = std::make_shared<sim::SimSoundOutput>(*desktop.time);
    auto player = make();
    player->playStartCue();
    desktop.time->advance(0.5);
    player->playStopCue();
    // The fallback hands the file itself to the system sound and not a buffer to the output, which
    // is why it shows in systemSounds() while played() stays at 2.
    player->playStopCueFallback();
    desktop.time->advance(0.5);
    if (!c.plays) {
      EXPECT_TRUE(output->played().empty());
      EXPECT_TRUE(output->systemSounds().empty());
      EXPECT_EQ(output->startCount(), 0) << "the output is never started";
      continue;
    }
    ASSERT_EQ(output->played().size(), 2u);
    EXPECT_EQ(output->played()[0].volume, 0.85f);
    EXPECT_EQ(output->played()[1].volume, 0.52f);
    EXPECT_GT(output->played()[0].buffer->frameLength(), 0u);
    EXPECT_NE(output->played()[0].buffer, output->played()[1].buffer);
    ASSERT_EQ(output->systemSounds().size(), 1u);
    EXPECT_EQ(output->systemSounds()[0].file, sounds / "dictation_off.wav");
    EXPECT_EQ(output->systemSounds()[0].volume, 0.52f);
  }
}

TEST_F(SoundPlayerTest, TheMenuSwitchTakesEffectAtTheNextCue) {
  auto player = make();
  player->setEnabled(false);
  player->playStartCue();
  desktop.time->runUntilIdle();
  EXPECT_TRUE(output->played().empty());
  player->setEnabled(true);
  player->playStartCue();
  desktop.time->runUntilIdle();
  EXPECT_EQ(output->played().size(), 1u);
}

// The first cue ends at 0.17 s and the output stops at 1.17 s. In the second round the stop cue
// begins at 0.67 s, so the stop due at 1.17 s must not happen and the output runs until 0.67 +
// 0.17 + 1 = 1.84 s. That makes two starts in all, one per round.
TEST_F(SoundPlayerTest, TheOutputStopsOneSecondAfterTheLastCueEnds) {
  auto player = make();
  player->playStartCue();
  desktop.time->advance(cueSeconds() + 0.999);
  EXPECT_TRUE(output->isRunning());
  desktop.time->advance(0.001);
  EXPECT_FALSE(output->isRunning());

  // A second cue half a second after the first one ended keeps it running.
  player->playStartCue();
  desktop.time->advance(cueSeconds() + 0.5);
  player->playStopCue();
  desktop.time->advance(cueSeconds() + 0.999);
  EXPECT_TRUE(output->isRunning());
  desktop.time->advance(0.001);
  EXPECT_FALSE(output->isRunning());
  EXPECT_EQ(output->startCount(), 2);
}

// After 50 ms the first cue still has 120 ms left. The second takes its place on the running
// output, so there is no second start.
TEST_F(SoundPlayerTest, ANewCueCutsOffTheOneStillPlaying) {
  auto player = make();
  player->playStartCue();
  desktop.time->advance(0.05);
  player->playStartCue();
  desktop.time->advance(0.05);
  EXPECT_EQ(output->played().size(), 2u);
  EXPECT_EQ(output->cutOffCount(), 1);
  EXPECT_EQ(output->startCount(), 1);
}

TEST_F(SoundPlayerTest, ReleasingStopsTheOutputBeforeItReturns) {
  auto player = make();
  player->playStartCue();
  desktop.time->advance(0.05);
  ASSERT_TRUE(output->isPlaying());
  player->releaseEngine();
  EXPECT_FALSE(output->isPlaying());
  EXPECT_FALSE(output->isRunning());

  // A cue that was asked for but not yet played still goes before the release.
  player->playStopCue();
  // No time has passed since the cue was asked for, so releaseEngine() has to work off the queue
  // first: the output starts a second time, plays and is stopped before the call returns.
  // Advancing two seconds afterwards shows that nothing starts it again.
  player->releaseEngine();
  EXPECT_EQ(output->played().size(), 2u);
  EXPECT_FALSE(output->isRunning());
  desktop.time->advance(2);
  EXPECT_EQ(output->startCount(), 2);
}

TEST_F(SoundPlayerTest, StopAtShutdownEndsTheOutputWithoutDelay) {
  auto player = make();
  player->playStartCue();
  desktop.time->advance(0.05);
  player->stop();
  desktop.time->runUntilIdle();
  EXPECT_FALSE(output->isRunning());
}

// Both cues fail but only the first failure is logged. The successful start in between makes the
// later failure count as new, hence two lines.
TEST_F(SoundPlayerTest, AnOutputStartFailureIsLoggedOnceUntilAStartSucceeds) {
  auto player = make();
  output->failNextStarts(2, SystemError("Audio", 561017449, "device in use"));
  player->playStartCue();
  player->playStopCue();
  desktop.time->runUntilIdle();
  EXPECT_TRUE(output->played().empty());
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"SoundPlayer: engine start failed: device in use"}));

  player->playStartCue();
  // Two seconds cover the cue and the idle second (1.17 s), so the output has stopped and the next
  // cue needs a start that can fail.
  desktop.time->advance(2);
  output->failNextStarts(1, SystemError("Audio", 561017449, "device in use"));
  player->playStartCue();
  desktop.time->runUntilIdle();
  EXPECT_EQ(output->played().size(), 1u);
  EXPECT_EQ(logs.lines().size(), 2u);
}

TEST_F(SoundPlayerTest, MissingOrBrokenCueFilesSilenceOnlyTheirCue) {
  // The bytes begin like a WAV file but hold no format chunk, so loading fails while the player is
  // created, before a cue is asked for.
  ASSERT_TRUE(writeFileAtomically(sounds / "dictation_on.wav", "RIFF....WAVEjunk"));
  auto player = make();
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{"SoundPlayer: failed to load dictation_on.wav: no format chunk"}));
  player->playStartCue();
  player->playStopCue();
  desktop.time->runUntilIdle();
  ASSERT_EQ(output->played().size(), 1u);
  EXPECT_EQ(output->played()[0].volume, 0.52f);

  logs.clear();
  // Now neither file can be used, so the player gives up on cues altogether; the fallback is
  // silent too. played() still holds the one cue from before.
  fs::remove(sounds / "dictation_off.wav");
  auto silent = make();
  EXPECT_FALSE(silent->offSoundURL());
  EXPECT_EQ(logs.lines().back(), "SoundPlayer: cue buffers unavailable; sound cues disabled");
  silent->playStopCue();
  silent->playStopCueFallback();
  desktop.time->runUntilIdle();
  EXPECT_EQ(output->played().size(), 1u);
  EXPECT_TRUE(output->systemSounds().empty());
}

TEST_F(SoundPlayerTest, CuesAreBroughtIntoTheOutputFormatOnceAtConstruction) {
  const auto stereo48k = AudioFormat::float32(48000, 2);
  output = std::make_shared<sim::SimSoundOutput>(*desktop.time, stereo48k);
  auto player = make();
  EXPECT_EQ(converters->made, 2);
  player->playStartCue();
  desktop.time->runUntilIdle();
  ASSERT_EQ(output->played().size(), 1u);
  const auto& cue = *output->played()[0].buffer;
  EXPECT_EQ(cue.format(), stereo48k);
  EXPECT_EQ(cue.frameLength(), static_cast<uint32_t>(std::ceil(48000.0 / 44100.0 * 7497)));  // 0.17 s at 44.1 kHz
  player->playStartCue();
  desktop.time->runUntilIdle();
  EXPECT_EQ(converters->made, 2) << "no conversion while playing";
}

TEST_F(SoundPlayerTest, AFailedConversionKeepsTheCueInItsFileFormat) {
  const struct {
    FakeConverters::Mode mode;
    const char* line;
  } cases[] = {
      {FakeConverters::Mode::cannotCreate, "SoundPlayer: failed to create cue format converter"},
      {FakeConverters::Mode::throwsOnConvert, "SoundPlayer: cue conversion failed: format not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    logs.clear();
    converters->mode = c.mode;
    output = std::make_shared<sim::SimSoundOutput>(*desktop.time, AudioFormat::float32(48000, 2));
    auto player = make();
    // One line per cue, as each is converted separately. The unconverted mono cue is still played
    // on the 48 kHz stereo output.
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{c.line, c.line}));
    player->playStartCue();
    desktop.time->runUntilIdle();
    ASSERT_EQ(output->played().size(), 1u);
    EXPECT_EQ(output->played()[0].buffer->format(), AudioFormat::float32(44100, 1));
  }
}

TEST_F(SoundPlayerTest, APlayerGoneBeforeItsQueueRunsDoesNothing) {
  auto player = make();
  player->playStartCue();
  // The cue is still queued when the player goes; the queued work must cope with that and leave
  // the output alone.
  player.reset();
  desktop.time->advance(2);
  EXPECT_TRUE(output->played().empty());
}

TEST(CueSoundFilesTest, OurCuesAreShortGentleMonoTones) {
  for (const char* name : {"dictation_on.wav", "dictation_off.wav"}) {
    SCOPED_TRACE(name);
    auto cue = readWavFile(repoSounds / name);
    ASSERT_TRUE(cue);
    EXPECT_EQ(cue->format(), AudioFormat::float32(44100, 1));
    double seconds = cue->frameLength() / 44100.0;
    EXPECT_GE(seconds, 0.12);
    EXPECT_LE(seconds, 0.2);
    const float* samples = cue->floatChannelData(0);
    float peak = 0;
    // Takes absolute values, as the loudest sample may be a negative one.
    for (uint32_t i = 0; i < cue->frameLength(); ++i) peak = std::max(peak, std::fabs(samples[i]));
    EXPECT_GT(peak, 0.2f);
    EXPECT_LT(peak, 0.8f) << "a cue, not an alarm";
    // Faded in and out: no click at either end.
    EXPECT_LT(std::fabs(samples[0]), 0.01f);
    EXPECT_LT(std::fabs(samples[cue->frameLength() - 1]), 0.01f);
  }
}

}  // namespace
}  // namespace vk
