/*
 * Checks the functions that look up and describe the default audio devices, then the lines a Dual
 * session logs when a default device changes. The first tests call those functions directly on a
 * simulated device table. The fixture tests instead start sessions on a pre-warmed recogniser,
 * change a default device and read back the log. A change is only queued when it is made, so each
 * test must run the simulated time until idle before it looks for the line.
 */
#include <gtest/gtest.h>

#include "SessionHarness.h"
#include "recognition/AudioDeviceInfo.h"
#include "support/DecimalCommaLocale.h"

namespace vk {
namespace {

using sim::SimAudioDevice;
using testsupport::SessionHarness;

// A microphone with all its properties readable; tests copy it and alter single fields. The empty
// output list means a device with no output channels, which differs from an unset list, where the
// count is unknown.
SimAudioDevice builtInMicrophone() {
  SimAudioDevice d;
  d.name = "MacBook Pro Microphone";
  d.transportType = transport::builtIn;
  d.inputChannels = std::vector<uint32_t>{1};
  d.outputChannels = std::vector<uint32_t>{};
  d.nominalSampleRate = 48000;
  d.inputStreamSampleRate = 48000;
  return d;
}

// Leaves the transport type and the input stream rate unset. Its empty input list is a successful
// read of zero channels, so describing it as an input gives inputCh=0 and not inputCh=unknown.
SimAudioDevice speakers() {
  SimAudioDevice d;
  d.name = "Speakers";
  d.inputChannels = std::vector<uint32_t>{};
  d.outputChannels = std::vector<uint32_t>{2};
  d.nominalSampleRate = 44100;
  return d;
}

TEST(AudioDeviceInfoTest, BluetoothTransportOfTheDefaultDevices) {
  const std::pair<std::optional<uint32_t>, bool> cases[] = {
      {transport::bluetooth, true}, {transport::bluetoothLE, true}, {transport::usb, false},
      {transport::builtIn, false},  {std::nullopt, false},  // the read failed
  };
  // Device 7 is the default in both directions, so one transport type decides both answers. A
  // failed read must count as not Bluetooth.
  for (auto [type, bluetooth] : cases) {
    sim::SimAudioDevices devices;
    SimAudioDevice headset = builtInMicrophone();
    headset.transportType = type;
    devices.setDevice(7, headset);
    devices.setDefault(AudioDirection::input, 7);
    devices.setDefault(AudioDirection::output, 7);
    EXPECT_EQ(isDefaultInputDeviceBluetooth(devices), bluetooth);
    EXPECT_EQ(isDefaultOutputDeviceBluetooth(devices), bluetooth);
  }
  // With no default device there is no ID to ask about, and the Bluetooth question is answered
  // with false.
  sim::SimAudioDevices none;
  EXPECT_FALSE(isDefaultInputDeviceBluetooth(none));
  EXPECT_EQ(defaultInputDeviceID(none), std::nullopt);
}

TEST(AudioDeviceInfoTest, Descriptions) {
  sim::SimAudioDevices devices;
  devices.setDevice(41, builtInMicrophone());
  devices.setDevice(42, speakers());
  SimAudioDevice nameless = builtInMicrophone();
  nameless.name.reset();
  devices.setDevice(43, nameless);
  // Only the name is set, so rate and channels come out as unknown. The line break in the name
  // must turn into a space, or one description would spread over two log lines.
  SimAudioDevice unreadable;
  unreadable.name = "USB Audio\nfake=1";
  devices.setDevice(44, unreadable);
  SimAudioDevice twoBuffers = builtInMicrophone();
  // Channels are summed over the device's buffers: 2 + 1 gives inputCh=3 below.
  twoBuffers.inputChannels = std::vector<uint32_t>{2, 1};
  devices.setDevice(45, twoBuffers);

  EXPECT_EQ(describeInputDevice(devices, 41),
            "inputDeviceID=41 inputDeviceName=MacBook Pro Microphone inputSR=48000.0 inputCh=1");
  EXPECT_EQ(describeOutputDevice(devices, 42), "outputDeviceID=42 outputDeviceName=Speakers outputSR=44100.0 outputCh=2");
  EXPECT_EQ(describeInputDevice(devices, 42), "inputDeviceID=42 inputDeviceName=Speakers inputSR=44100.0 inputCh=0");
  EXPECT_EQ(describeInputDevice(devices, 43), "inputDeviceID=43 inputDeviceName=unknown inputSR=48000.0 inputCh=1");
  EXPECT_EQ(describeInputDevice(devices, 44),
            "inputDeviceID=44 inputDeviceName=USB Audio fake=1 inputSR=unknown inputCh=unknown");
  EXPECT_EQ(describeInputDevice(devices, 45), "inputDeviceID=45 inputDeviceName=MacBook Pro Microphone inputSR=48000.0 inputCh=3");
  // No device 99 was set up: the ID is still printed and each property reads unknown.
  EXPECT_EQ(describeInputDevice(devices, 99), "inputDeviceID=99 inputDeviceName=unknown inputSR=unknown inputCh=unknown");
  // The log's numbers read the same on a German desktop.
  testsupport::DecimalCommaLocale german;
  // Without an active decimal-comma locale the check below would pass without proving anything.
  ASSERT_TRUE(german.active()) << "localedef could not make de_DE (scripts/install-deps installs the locales package)";
  EXPECT_EQ(describeOutputDevice(devices, 42), "outputDeviceID=42 outputDeviceName=Speakers outputSR=44100.0 outputCh=2");
}

TEST(AudioDeviceInfoTest, DefaultInputRates) {
  sim::SimAudioDevices devices;
  EXPECT_EQ(defaultInputNominalSampleRate(devices), std::nullopt);
  EXPECT_EQ(defaultInputStreamSampleRate(devices), std::nullopt);
  SimAudioDevice mic = builtInMicrophone();
  // The two rates are made to differ, so each function shows which property it reads: 44100 is the
  // nominal rate, while the stream rate of 0 gives no value.
  mic.nominalSampleRate = 44100;
  mic.inputStreamSampleRate = 0;
  devices.setDevice(3, mic);
  devices.setDefault(AudioDirection::input, 3);
  EXPECT_EQ(defaultInputNominalSampleRate(devices), 44100);
  EXPECT_EQ(defaultInputStreamSampleRate(devices), std::nullopt) << "a rate of 0 is no rate";
  mic.inputStreamSampleRate = 16000;
  devices.setDevice(3, mic);
  EXPECT_EQ(defaultInputStreamSampleRate(devices), 16000);
}

// The recogniser with Dual selected and its analyzer pre-warmed, so that a
// start runs the Dual path that installs the listeners.
class DeviceDiagnosticsTest : public ::testing::Test {
 protected:
  // The devices are in place before the pre-warm. A failed assertion here keeps the test body from
  // running, so no test starts on an analyzer that is not ready.
  void SetUp() override {
    h.devices->setDevice(41, builtInMicrophone());
    h.devices->setDevice(42, speakers());
    h.devices->setDefault(AudioDirection::input, 41);
    h.devices->setDefault(AudioDirection::output, 42);
    r->prewarmSpeechAnalyzer(*r->prewarmProfile(SpeechEngine::dual));
    h.desktop.time->runUntilIdle();
    ASSERT_TRUE(r->isAnalyzerReady());
  }
  SessionHarness h{SpeechEngine::dual};
  // Must stay declared after h: members are initialised in declaration order, and this one copies
  // the pointer held by h.
  std::shared_ptr<SpeechRecognizer> r = h.r;
};

TEST_F(DeviceDiagnosticsTest, ARetryKeepsOneRegistrationAndReportsTheNewAttempt) {
  ASSERT_TRUE(h.start());
  EXPECT_TRUE(h.hasDeviceListeners());
  // The microphone delivers nothing: the startup probe retries the capture
  // after its cooldown, as the session's second attempt.
  h.advance(0.45);
  h.advance(0.34);
  // The space at the end of the prefix keeps attempt=2 from also matching a number such as 20.
  ASSERT_EQ(h.linesStartingWith("DUAL_START_BEGIN session=1 attempt=2 ").size(), 1u);
  // One listener per direction after two attempts: the retry neither adds a second pair nor drops
  // the first.
  EXPECT_EQ(h.devices->listenerCount(AudioDirection::input), 1u);
  EXPECT_EQ(h.devices->listenerCount(AudioDirection::output), 1u);

  SimAudioDevice headset = builtInMicrophone();
  headset.name = "AirPods";
  headset.transportType = transport::bluetooth;
  // The copied stream rate stays at 48000, so inputSR=24000.0 in the expected line shows that the
  // nominal rate is reported.
  headset.nominalSampleRate = 24000;
  h.devices->setDevice(50, headset);
  h.devices->setDefault(AudioDirection::input, 50);
  h.desktop.time->runUntilIdle();
  // The line names both devices although only the input changed, and carries the attempt current
  // at the change, not the one that registered the listeners.
  EXPECT_EQ(h.linesStartingWith("DUAL_DEVICE_CHANGE"),
            std::vector<std::string>{"DUAL_DEVICE_CHANGE session=1 attempt=2 event=default_input_changed "
                                     "inputDeviceID=50 inputDeviceName=AirPods inputSR=24000.0 inputCh=1 "
                                     "outputDeviceID=42 outputDeviceName=Speakers outputSR=44100.0 outputCh=2"});
}

TEST_F(DeviceDiagnosticsTest, MissingDevicesAreUnknown) {
  // Eight finished sessions make the next one number 9, so session and attempt cannot be mistaken
  // for each other in the expected lines.
  for (int session = 1; session <= 8; ++session) {
    ASSERT_TRUE(h.start());
    h.stop();
  }
  ASSERT_TRUE(h.start());  // the ninth session, in its first Dual attempt
  h.devices->setDefault(AudioDirection::output, std::nullopt);
  // The first change is handled before the second is made, so the first line still describes
  // device 41 as the input.
  h.desktop.time->runUntilIdle();
  h.devices->setDefault(AudioDirection::input, std::nullopt);
  h.desktop.time->runUntilIdle();
  auto lines = h.linesStartingWith("DUAL_DEVICE_CHANGE");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "DUAL_DEVICE_CHANGE session=9 attempt=1 event=default_output_changed inputDeviceID=41 "
                      "inputDeviceName=MacBook Pro Microphone inputSR=48000.0 inputCh=1 outputDevice=unknown");
  // A missing default shrinks to a single inputDevice=unknown, unlike a known ID with unreadable
  // properties, which keeps its separate fields.
  EXPECT_EQ(lines[1],
            "DUAL_DEVICE_CHANGE session=9 attempt=1 event=default_input_changed inputDevice=unknown outputDevice=unknown");
}

// The listener runs on its own queue: a change it handles only after its
// session's listeners are gone has no session or attempt of its own, and is
// reported under the newest session.
TEST_F(DeviceDiagnosticsTest, AChangeHandledAfterTheRemovalFallsBackToTheNewestSession) {
  ASSERT_TRUE(h.start());
  SimAudioDevice headphones = speakers();
  headphones.name = "Headphones";
  h.devices->setDevice(43, headphones);
  // The change stays queued from here: time is not run until session 2 has started and the
  // listeners are gone.
  h.devices->setDefault(AudioDirection::output, 43);
  r->stopListening();
  r->setEngine(SpeechEngine::classic);
  ASSERT_TRUE(r->startListening());  // session 2 runs without the listeners
  EXPECT_FALSE(h.hasDeviceListeners());
  h.desktop.time->runUntilIdle();
  // Session 2 made no Dual attempt, hence attempt=0, and it gets the line although the change was
  // made during session 1.
  EXPECT_EQ(h.linesStartingWith("DUAL_DEVICE_CHANGE"),
            std::vector<std::string>{"DUAL_DEVICE_CHANGE session=2 attempt=0 event=default_output_changed "
                                     "inputDeviceID=41 inputDeviceName=MacBook Pro Microphone inputSR=48000.0 inputCh=1 "
                                     "outputDeviceID=43 outputDeviceName=Headphones outputSR=44100.0 outputCh=2"});
}

TEST_F(DeviceDiagnosticsTest, NoLinesOnceRemoved) {
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(h.hasDeviceListeners());
  h.stop();
  EXPECT_EQ(h.devices->listenerCount(AudioDirection::input), 0u);
  EXPECT_EQ(h.devices->listenerCount(AudioDirection::output), 0u);
  // A real change of the output, from 42 to 41, so the silence comes from the removed listeners
  // and not from an unchanged default.
  h.devices->setDefault(AudioDirection::output, 41);
  h.desktop.time->runUntilIdle();
  EXPECT_TRUE(h.linesStartingWith("DUAL_DEVICE_CHANGE").empty());
  // The next session registers again.
  ASSERT_TRUE(h.start());
  EXPECT_EQ(h.devices->listenerCount(AudioDirection::input), 1u);
}

TEST_F(DeviceDiagnosticsTest, RegistrationFailures) {
  h.devices->setListenerStatus(-50);
  // Failed registration costs only the diagnostics: the session still starts, and the output
  // listener is tried even though the input one failed.
  ASSERT_TRUE(h.start());
  EXPECT_EQ(h.linesStartingWith("Dual diagnostics: failed to register "),
            (std::vector<std::string>{"Dual diagnostics: failed to register input device listener (status=-50)",
                                      "Dual diagnostics: failed to register output device listener (status=-50)"}));
  EXPECT_FALSE(h.hasDeviceListeners());
  h.stop();

  // A later session whose registration succeeds registers both; removal cannot fail.
  h.devices->setListenerStatus(0);
  ASSERT_TRUE(h.start());
  EXPECT_EQ(h.devices->listenerCount(AudioDirection::input), 1u);
  EXPECT_EQ(h.devices->listenerCount(AudioDirection::output), 1u);
  h.stop();
  EXPECT_FALSE(h.hasDeviceListeners());
}

}  // namespace
}  // namespace vk
