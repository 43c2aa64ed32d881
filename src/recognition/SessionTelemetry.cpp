/*
 * Counts tap buffers, converted buffers and results, and notes the first and last instants by
 * which the start of a capture can be judged. Both records share one routine for tap buffers; the
 * analyzer record adds what was handed on after conversion, the Dual record the gaps between taps
 * and its two result counts. Nothing here locks, so a caller on the audio thread goes through its
 * sink's lock.
 */
#include "recognition/SessionTelemetry.h"

#include <algorithm>
#include <limits>

namespace vk {

namespace {

// The tap counts and level sums both records keep alike.
template <typename Record>
bool recordTapCommon(Record& r, uint64_t now, float rms, float peak) {
  ++r.tapCount;
  r.levels.add(rms, peak);
  if (!r.firstTapUptime) r.firstTapUptime = now;
  r.lastTapUptime = now;
  // Written as a negated comparison so that a NaN level counts as silence; a level of exactly 0.03
  // is silence too.
  if (!(rms > speechLevelThreshold)) return false;
  ++r.speechFrameCount;
  if (r.firstSpeechUptime) return false;
  r.firstSpeechUptime = now;
  return true;
}

}  // namespace

int64_t millisecondsSince(std::optional<uint64_t> instant, std::optional<uint64_t> start) {
  // The order is tested before the unsigned subtraction, which would otherwise wrap to a huge
  // value. Division truncates: 1,999,999 ns gives 1.
  if (!instant || !start || *instant < *start) return -1;
  return static_cast<int64_t>((*instant - *start) / 1'000'000);
}

void AudioLevelStatistics::add(float rms, float peak) {
  ++sampleCount;
  rmsSum += rms;
  maxRMS = std::max(maxRMS, rms);
  maxPeak = std::max(maxPeak, peak);
}

double AudioLevelStatistics::averageRMS() const { return sampleCount < 1 ? 0 : rmsSum / sampleCount; }

bool SpeechAnalyzerSessionTelemetry::recordTap(uint64_t now, float rms, float peak) {
  return recordTapCommon(*this, now, rms, peak);
}

bool SpeechAnalyzerSessionTelemetry::recordYield(uint64_t now, float rms, float peak) {
  ++yieldCount;
  yieldLevels.add(rms, peak);
  if (!firstYieldUptime) firstYieldUptime = now;
  if (!(rms > speechLevelThreshold)) return false;
  ++yieldSpeechFrameCount;
  if (firstYieldSpeechUptime) return false;
  firstYieldSpeechUptime = now;
  return true;
}

int SpeechAnalyzerSessionTelemetry::recordResult(uint64_t now) {
  ++resultCount;
  if (!firstResultUptime) firstResultUptime = now;
  return resultCount;
}

bool DualAttemptTelemetry::recordTap(uint64_t now, float rms, float peak) {
  // Must run before recordTapCommon, which overwrites lastTapUptime with `now`. Taps at 10 ms and
  // 52 ms give a gap of 42.
  if (lastTapUptime && *lastTapUptime <= now) {
    uint64_t gap = (now - *lastTapUptime) / 1'000'000;
    maxInterTapGapMs = std::max<int>(maxInterTapGapMs, static_cast<int>(std::min<uint64_t>(gap, std::numeric_limits<int>::max())));
  }
  bool firstSpeech = recordTapCommon(*this, now, rms, peak);
  if (firstSpeech) {
    firstSpeechRMS = rms;
    firstSpeechPeak = peak;
    // tapCount already includes this buffer, so the index starts at 1.
    firstSpeechTapIndex = tapCount;
  }
  return firstSpeech;
}

void DualAttemptTelemetry::recordPrimaryResult(uint64_t now) {
  ++primaryResultCount;
  if (!firstPrimaryResultUptime) firstPrimaryResultUptime = now;
}

void DualAttemptTelemetry::recordClassicResult(uint64_t now) {
  ++classicResultCount;
  if (!firstClassicResultUptime) firstClassicResultUptime = now;
}

}  // namespace vk
