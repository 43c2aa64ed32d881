/*
 * Checks how the output volume is lowered for a dictation and brought back afterwards. The first
 * tests cover the pure calculations, the lowered level and the steps of a ramp. The others run a
 * ducker against a simulated volume, clock and settings store: a duck or restore starts a ramp,
 * advancing the clock plays its steps, and the recorded writes, the log lines and the ducker's
 * state are compared with what is expected. Ramps take simulated time, so a result is checked only
 * after the clock has been advanced far enough.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "app/AudioDucker.h"
#include "platform/sim/SimDesktop.h"
#include "platform/sim/SimOutputVolume.h"
#include "support/LogCapture.h"

namespace vk {
namespace {

using sim::SimOutputVolume;

constexpr AudioDeviceID speakers = 41;
constexpr AudioDeviceID headphones = 42;
// Eleven steps with the first written at once leave ten intervals of 1/60 s; the extra microsecond
// absorbs clock rounding.
constexpr double wholeRamp = 10.0 / 60.0 + 1e-6;

std::string shortestText(float value) {
  char text[32];
  // to_chars gives the shortest digits that read back as the same float and adds no terminator, so
  // the returned end pointer bounds the text. The expected log lines need this for levels that are
  // not round numbers.
  return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

TEST(AudioDuckerLevelTest, FortyPercentWithAFloorThatNeverRaisesTheVolume) {
  const struct {
    // 40 % of 0.5 is 0.2. For 0.15 it would be 0.06, so the floor of 0.08 applies, while 0.05
    // already lies below the floor and stays.
    float saved, ducked;
  } cases[] = {{0.5f, 0.2f}, {1.0f, 0.4f}, {0.15f, 0.08f}, {0.08f, 0.08f}, {0.05f, 0.05f}, {0.0f, 0.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saved);
    EXPECT_FLOAT_EQ(AudioDuckerStateMachine::duckedLevel(c.saved), c.ducked);
  }
}

TEST(AudioDuckerRampTest, ElevenSmoothStepsEndingExactlyOnTheTarget) {
  auto ramp = audioDuckerRamp(0.5f, 0.2f);
  ASSERT_EQ(ramp.size(), 11u);
  // Compared exactly: the last step has to be the target itself, not a value rounded close to it.
  EXPECT_EQ(ramp.back(), 0.2f);
  // The curve is s(t) = t * t * (3 - 2t). Index 5 is the sixth of eleven steps, so t = 6/11 and
  // the level is about 0.3296.
  EXPECT_NEAR(ramp[5], 0.5 - 0.3 * (6.0 / 11) * (6.0 / 11) * (3 - 12.0 / 11), 1e-6);  // s(6/11)
  for (size_t i = 1; i < ramp.size(); ++i) EXPECT_LT(ramp[i], ramp[i - 1]);
  // Smooth at both ends: the first and last steps are the smallest.
  EXPECT_LT(0.5f - ramp[0], ramp[4] - ramp[5]);
  EXPECT_LT(ramp[9] - ramp[10], ramp[4] - ramp[5]);

  // A difference of 0.004 is too small to be worth a ramp, while 0.01 gets all eleven steps.
  EXPECT_TRUE(audioDuckerRamp(0.2f, 0.204f).empty());
  EXPECT_EQ(audioDuckerRamp(0.2f, 0.21f).size(), 11u);
}

class AudioDuckerTest : public ::testing::Test {
 protected:
  AudioDuckerTest() {
    volume->setDevice(speakers, {0.5f});
    volume->setDevice(headphones, {0.9f});
    volume->setDefault(speakers);
  }

  // Each call gives a ducker with no memory of an earlier one, but on the same volume, clock and
  // settings, so levels left by one are met by the next.
  std::shared_ptr<AudioDucker> make() { return AudioDucker::create(volume, *desktop.time, *desktop.defaults); }

  // The levels written to one device, in order. A refused write is not among them, as the
  // failed-step test relies on.
  std::vector<float> writesTo(AudioDeviceID device) const {
    std::vector<float> values;
    for (auto w : volume->writes())
      if (w.device == device) values.push_back(w.volume);
    return values;
  }

  sim::SimDesktop desktop;
  // Declared after the desktop it captures from, because members are constructed in that order.
  testing::LogCapture logs{desktop};
  std::shared_ptr<SimOutputVolume> volume = std::make_shared<SimOutputVolume>();
};

TEST_F(AudioDuckerTest, DuckWritesTheFirstStepBeforeReturningAndRampsTheRest) {
  auto ducker = make();
  ducker->duck(7, "hotkey", "dictation_start");
  EXPECT_EQ(writesTo(speakers).size(), 1u) << "the caller waits for the first step only";
  EXPECT_EQ(ducker->state().phase, AudioDuckerPhase::ducking);

  // Steps every 1/60 s; the microsecond covers the clock's nanosecond rounding.
  desktop.time->advance(9.0 / 60.0 + 1e-6);
  // One step at once and nine more after 9/60 s; the eleventh is still to come.
  EXPECT_EQ(writesTo(speakers).size(), 10u);
  desktop.time->advance(1.0 / 60.0);
  EXPECT_EQ(writesTo(speakers), audioDuckerRamp(0.5f, 0.2f));
  auto state = ducker->state();
  EXPECT_EQ(state.phase, AudioDuckerPhase::ducked);
  EXPECT_EQ(state.savedVolume, 0.5f);
  EXPECT_EQ(state.duckedVolume, 0.2f);
  EXPECT_EQ(state.deviceID, speakers);
  // Only the request and the completion are logged, not the steps between. Both lines give the
  // level from before the ramp.
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                "AudioDucker: duckRequested session=7 source=hotkey reason=dictation_start deviceID=41 "
                "currentVolume=0.5 targetVolume=0.2",
                "AudioDucker: duckApplied session=7 source=hotkey reason=dictation_start deviceID=41 "
                "currentVolume=0.5 targetVolume=0.2",
            }));

  ducker->restore(7, "hotkey", "hotkey_release");
  desktop.time->advance(wholeRamp);
  EXPECT_EQ(volume->volume(speakers), 0.5f);
  EXPECT_EQ(ducker->state().phase, AudioDuckerPhase::idle);
  EXPECT_EQ(logs.lines().back(),
            "AudioDucker: restoreApplied session=7 source=hotkey reason=hotkey_release deviceID=41 "
            "currentVolume=0.2 targetVolume=0.5");
}

TEST_F(AudioDuckerTest, AVolumeAtOrBelowTheFloorIsNeverRaised) {
  const struct {
    float volume;
  } cases[] = {{0.08f}, {0.05f}, {0.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.volume);
    volume->setVolume(speakers, c.volume);
    // Leaves only the ducker's own writes to be counted.
    volume->clearWrites();
    auto ducker = make();
    ducker->duck(1, "siri", "dictation_start");
    desktop.time->advance(wholeRamp);
    EXPECT_TRUE(volume->writes().empty());
    // The phase is reached although there was nothing to write, because the target equals the
    // current level.
    EXPECT_EQ(ducker->state().phase, AudioDuckerPhase::ducked);
  }
  // Just above the floor: lowered to the floor, not to 40 %.
  volume->setVolume(speakers, 0.15f);
  auto ducker = make();
  ducker->duck(1, "hotkey", "dictation_start");
  desktop.time->advance(wholeRamp);
  // 40 % of 0.15 would be 0.06, below the floor.
  EXPECT_EQ(volume->volume(speakers), 0.08f);
}

TEST_F(AudioDuckerTest, ASecondDuckKeepsTheFirstSavedLevel) {
  auto ducker = make();
  ducker->duck(1, "hotkey", "dictation_start");
  desktop.time->advance(3.0 / 60.0);
  // Read back rather than calculated, since the duck is still under way and the log line below
  // must show this very level.
  float midway = *volume->volume(speakers);
  ducker->duck(1, "hotkey", "hotkey_repress_resume");
  EXPECT_EQ(logs.lines().back(), "AudioDucker: duckRequested session=1 source=hotkey reason=hotkey_repress_resume "
                                 "deviceID=41 currentVolume=" + shortestText(midway) + " targetVolume=0.2");
  desktop.time->advance(wholeRamp);
  EXPECT_EQ(volume->volume(speakers), 0.2f) << "not 40 % of the half-lowered level";
  // The target stays 0.2 because it comes from this saved level, not from the one the second duck
  // found.
  EXPECT_EQ(ducker->state().savedVolume, 0.5f);

  ducker->restore(1, "hotkey", "perform_stop");
  desktop.time->advance(wholeRamp);
  EXPECT_EQ(volume->volume(speakers), 0.5f);
}

TEST_F(AudioDuckerTest, RestoreDuringTheDuckRampTakesOverFromWhereItStands) {
  auto ducker = make();
  ducker->duck(3, "hotkey", "dictation_start");
  desktop.time->advance(4.0 / 60.0);
  // The restore has to begin at this level; a ramp computed from 0.2 would make the volume jump.
  float reached = *volume->volume(speakers);
  // From here on only the restore's steps are recorded, so one late step of the duck would spoil
  // the comparison.
  volume->clearWrites();
  ducker->restore(3, "hotkey", "hotkey_release");
  desktop.time->advance(1.0);
  auto expected = audioDuckerRamp(reached, 0.5f);
  EXPECT_EQ(writesTo(speakers), expected) << "no step of the old ramp in between";
  EXPECT_EQ(ducker->state().phase, AudioDuckerPhase::idle);
  // The restore is the one transition that completed.
  size_t restores = 0;
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find("duckApplied"), std::string::npos);
    // Adds 1 for a line that begins with this text and 0 for any other.
    restores += line.rfind("AudioDucker: restoreApplied session=3 source=hotkey reason=hotkey_release ", 0) == 0;
  }
  EXPECT_EQ(restores, 1u);
}

TEST_F(AudioDuckerTest, SwitchedOffLowersNothingButStillRestores) {
  desktop.defaults->set("lowerVolumeEnabled", false);
  auto off = make();
  off->duck(1, "hotkey", "dictation_start");
  desktop.time->advance(1);
  EXPECT_TRUE(volume->writes().empty());
  EXPECT_TRUE(logs.lines().empty());

  // A stored value that is no boolean counts as switched on.
  desktop.defaults->set("lowerVolumeEnabled", "not a switch");
  auto ducker = make();
  EXPECT_TRUE(ducker->isEnabled());
  ducker->duck(1, "hotkey", "dictation_start");
  // The duck has already written its first step, so the volume is below 0.5 and must come back
  // although the feature is now off.
  ducker->setEnabled(false);  // switched off in the menu mid-dictation
  ducker->restore(1, "hotkey", "perform_stop");
  desktop.time->advance(1);
  EXPECT_EQ(volume->volume(speakers), 0.5f);
}

TEST_F(AudioDuckerTest, RestoreGoesBackToTheDeviceThatWasLowered) {
  auto ducker = make();
  ducker->duck(5, "hotkey", "dictation_start");
  desktop.time->advance(wholeRamp);
  // The default changes while the speakers are still lowered, so the default device and the one to
  // restore are no longer the same.
  volume->setDefault(headphones);

  // A renewed hold on the new default keeps working on the lowered device, and
  // never lifts it to the headphones' level on the way.
  ducker->duck(5, "hotkey", "hotkey_repress_resume");
  desktop.time->advance(wholeRamp);
  // The headphones stand at 0.9; a ramp started from their level would write values above 0.5 to
  // the speakers.
  for (float v : writesTo(speakers)) EXPECT_LE(v, 0.5f);
  EXPECT_EQ(volume->volume(speakers), 0.2f);

  ducker->restore(5, "hotkey", "perform_stop");
  desktop.time->advance(wholeRamp);
  EXPECT_EQ(volume->volume(speakers), 0.5f);
  EXPECT_TRUE(writesTo(headphones).empty());
  EXPECT_EQ(volume->volume(headphones), 0.9f);

  // The next dictation lowers the new default.
  ducker->duck(6, "hotkey", "dictation_start");
  desktop.time->advance(wholeRamp);
  // 40 % of 0.9: the finished restore has let go of the speakers.
  EXPECT_FLOAT_EQ(*volume->volume(headphones), 0.36f);
}

TEST_F(AudioDuckerTest, ADeviceWithoutSettableVolumeIsSkippedWithOneLine) {
  // The second value says whether the volume can be set.
  volume->setDevice(speakers, {0.5f, false});
  auto ducker = make();
  ducker->duck(1, "hotkey", "dictation_start");
  ducker->duck(1, "hotkey", "hotkey_repress_resume");
  ducker->restore(1, "hotkey", "perform_stop");
  EXPECT_TRUE(volume->writes().empty());
  // Three calls leave a single line: the repeated duck and the restore stay silent.
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "AudioDucker: output device does not support writable main volume; skipping duck"}));

  // A lowered device that loses its volume control before the restore: the
  // memory is dropped, so the next duck starts afresh on the new default.
  volume->setDevice(speakers, {0.5f});
  ducker->duck(2, "hotkey", "dictation_start");
  desktop.time->advance(wholeRamp);
  // The device keeps its lowered level of 0.2 but can no longer be written to.
  volume->setDevice(speakers, {0.2f, false});
  volume->setDefault(headphones);
  logs.clear();
  ducker->restore(2, "hotkey", "perform_stop");
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "AudioDucker: output device does not support writable main volume; skipping unduck"}));
  EXPECT_EQ(ducker->state().phase, AudioDuckerPhase::idle);
  ducker->duck(3, "hotkey", "dictation_start");
  // The device is chosen within the call itself, so the clock need not move.
  EXPECT_EQ(ducker->state().deviceID, headphones);
}

TEST_F(AudioDuckerTest, MissingDevicesAndFailedReads) {
  auto ducker = make();
  volume->setDefault(std::nullopt);
  ducker->duck(1, "hotkey", "dictation_start");
  ducker->restore(1, "hotkey", "perform_stop");
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"AudioDucker: failed to get default output device",
                                                    "AudioDucker: failed to get output device for unduck"}));

  logs.clear();
  volume->setDefault(speakers);
  // The third value makes reading the volume fail, although the device could be written to.
  volume->setDevice(speakers, {0.5f, true, true});
  ducker->duck(1, "hotkey", "dictation_start");
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"AudioDucker: failed to read volume"}));

  // Restoring what was never lowered changes and logs nothing.
  logs.clear();
  volume->setDevice(speakers, {0.5f});
  // The duck before it failed, so no level was saved and there is nothing to go back to.
  ducker->restore(1, "hotkey", "perform_stop_cleanup");
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_TRUE(volume->writes().empty());
}

TEST_F(AudioDuckerTest, AFailedStepEndsTheRampButTheSavedLevelSurvives) {
  auto ducker = make();
  ducker->duck(9, "hotkey", "dictation_start");
  // Set after the first step went through, so the second is the one that fails.
  volume->setWriteStatus(speakers, -50);
  desktop.time->advance(wholeRamp);
  EXPECT_EQ(writesTo(speakers).size(), 1u);
  // Index 1 is the second step, the first one the clock plays.
  EXPECT_EQ(logs.lines().back(),
            "AudioDucker: transitionStepFailed session=9 source=hotkey reason=dictation_start kind=duck deviceID=41 "
            "attemptedVolume=" + shortestText(audioDuckerRamp(0.5f, 0.2f)[1]) + " status=-50");
  // The volume is stuck partway down, and this saved level is what lets the later restore find its
  // way back to 0.5.
  EXPECT_EQ(ducker->state().savedVolume, 0.5f);

  volume->setWriteStatus(speakers, 0);
  ducker->restore(9, "hotkey", "perform_stop");
  desktop.time->advance(wholeRamp);
  EXPECT_EQ(volume->volume(speakers), 0.5f);
}

TEST_F(AudioDuckerTest, ARampOutlivingTheDuckerStops) {
  auto ducker = make();
  ducker->duck(1, "hotkey", "dictation_start");
  // Lets go of the ducker with ten steps outstanding. They must neither keep it alive nor write
  // through it once it is gone.
  ducker.reset();
  desktop.time->advance(1);
  // The one write is the step made inside duck().
  EXPECT_EQ(volume->writes().size(), 1u);
}

}  // namespace
}  // namespace vk
