#pragma once

#include <cstdint>
#include <optional>

namespace vk {

// Whole milliseconds from `start` to `instant` on the uptime clock; -1 when
// either is missing or the instant lies before the start.
int64_t millisecondsSince(std::optional<uint64_t> instant, std::optional<uint64_t> start);

// The level of a tap buffer counts as speech above this.
constexpr float speechLevelThreshold = 0.03f;

// The levels of a run of buffers: how many, their RMS sum, the loudest RMS and peak.
struct AudioLevelStatistics {
  int sampleCount = 0;
  double rmsSum = 0;
  float maxRMS = 0;
  float maxPeak = 0;

  void add(float rms, float peak);
  // rmsSum / sampleCount, 0 when nothing was counted.
  double averageRMS() const;
};

// What the start of a standalone SpeechAnalyzer session looked like: taps,
// buffers handed to the analyzer after conversion, results. Instants are
// uptime nanoseconds.
struct SpeechAnalyzerSessionTelemetry {
  std::optional<uint64_t> sessionStartUptime;
  std::optional<uint64_t> firstTapUptime;
  std::optional<uint64_t> lastTapUptime;
  std::optional<uint64_t> firstSpeechUptime;
  std::optional<uint64_t> firstYieldUptime;
  std::optional<uint64_t> firstYieldSpeechUptime;
  std::optional<uint64_t> firstResultUptime;
  int tapCount = 0;
  int speechFrameCount = 0;
  int yieldCount = 0;
  int yieldSpeechFrameCount = 0;
  int resultCount = 0;
  AudioLevelStatistics levels;       // as tapped
  AudioLevelStatistics yieldLevels;  // as handed to the analyzer

  SpeechAnalyzerSessionTelemetry() = default;
  explicit SpeechAnalyzerSessionTelemetry(uint64_t start) : sessionStartUptime(start) {}

  // One tap buffer as delivered; true when it is the session's first speech buffer.
  bool recordTap(uint64_t now, float rms, float peak);
  // The same buffer after conversion, handed to the analyzer; true when it is
  // the first handed-over speech buffer.
  bool recordYield(uint64_t now, float rms, float peak);
  // One analyzer result; returns the new result count.
  int recordResult(uint64_t now);
};

// What one Dual start attempt looked like.
struct DualAttemptTelemetry {
  std::optional<uint64_t> attemptStartUptime;
  std::optional<uint64_t> firstTapUptime;
  std::optional<uint64_t> lastTapUptime;
  std::optional<uint64_t> firstSpeechUptime;
  std::optional<uint64_t> firstPrimaryResultUptime;
  std::optional<uint64_t> firstClassicResultUptime;
  std::optional<float> firstSpeechRMS;
  std::optional<float> firstSpeechPeak;
  std::optional<int> firstSpeechTapIndex;
  int tapCount = 0;
  int speechFrameCount = 0;
  int primaryResultCount = 0;
  int classicResultCount = 0;
  int maxInterTapGapMs = 0;
  AudioLevelStatistics levels;

  DualAttemptTelemetry() = default;
  explicit DualAttemptTelemetry(uint64_t start) : attemptStartUptime(start) {}

  // One tap buffer of the attempt; true when it is the attempt's first speech buffer.
  bool recordTap(uint64_t now, float rms, float peak);
  void recordPrimaryResult(uint64_t now);
  void recordClassicResult(uint64_t now);
};

}  // namespace vk
