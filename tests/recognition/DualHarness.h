#pragma once

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "SessionHarness.h"

namespace vk::testsupport {

// The recogniser with Dual selected and its analyzer pre-warmed, so that a
// start runs the real Dual path.
struct DualHarness : SessionHarness {
  static constexpr AudioDeviceID microphoneID = 41, speakersID = 42;

  DualHarness() : SessionHarness(SpeechEngine::dual) {
    r->prewarmSpeechAnalyzer(*r->prewarmProfile(SpeechEngine::dual));
    desktop.time->runUntilIdle();
  }
  std::shared_ptr<sim::SimSpeechAnalyzer> analyzer() const { return analysis->lastAnalyzer(); }
  void primary(const std::string& text, bool isFinal = false) {
    analyzer()->deliverText(text, isFinal);
    desktop.time->runUntilIdle();
  }
  // The default input and output devices; the microphone runs at `micSR`.
  void useDevices(uint32_t transport, std::optional<double> nominal, double micSR,
                  std::optional<double> stream = std::nullopt) {
    sim::SimAudioDevice input;
    input.name = "Microphone";
    input.transportType = transport;
    input.inputChannels = std::vector<uint32_t>{1};
    input.nominalSampleRate = nominal;
    input.inputStreamSampleRate = stream;
    devices->setDevice(microphoneID, input);
    sim::SimAudioDevice output;
    output.name = "Speakers";
    output.outputChannels = std::vector<uint32_t>{2};
    output.nominalSampleRate = 48000;
    devices->setDevice(speakersID, output);
    devices->setDefault(AudioDirection::input, microphoneID);
    devices->setDefault(AudioDirection::output, speakersID);
    microphone->setFormat(AudioFormat::float32(micSR, 1));
  }
  size_t count(const std::string& prefix) const { return linesStartingWith(prefix).size(); }
  // The value of `key=` in the first line that starts with `prefix`.
  std::string field(const std::string& prefix, const std::string& key) const {
    const auto found = linesStartingWith(prefix);
    if (found.empty()) return "<no line>";
    std::smatch match;
    const std::regex pattern(" " + key + "=([^ ]*)");
    return std::regex_search(found[0], match, pattern) ? match[1].str() : "<no field>";
  }
};

}  // namespace vk::testsupport
