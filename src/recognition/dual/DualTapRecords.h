#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/AudioBuffer.h"
#include "recognition/BufferConverter.h"
#include "recognition/SessionTelemetry.h"

namespace vk {

// What a Dual session's tap and results count, behind a lock of its own: the
// current attempt's record and the session's totals. The path and its tap
// blocks share it; the audio thread never holds the path for it.
class DualTapRecords {
 public:
  struct Totals {
    int tapBuffers = 0;
    int speechFrames = 0;
  };
  struct Result {
    int count = 0;
    bool first = false;
    std::optional<uint64_t> attemptStart;
  };

  // Held for a soft retry, through its cooldown and its restart on a busy
  // machine: at most this many buffers (about 4 s at 48 kHz).
  static constexpr size_t maxRetryBuffers = 384;

  // The attempt whose tap may feed the recognisers (0: none); a replaced
  // attempt's tap finds another number here and drops its buffers.
  void beginAttempt(int attempt, const DualAttemptTelemetry& telemetry) {
    std::lock_guard lock(lock_);
    attempt_ = attempt;
    telemetry_ = telemetry;
  }
  bool isCurrent(int attempt) const {
    std::lock_guard lock(lock_);
    return attempt_ == attempt;
  }
  // A soft retry replaced `attempt`: what its tap still delivers until it is
  // removed (or had under way) is kept for the retry instead of dropped.
  void holdForRetry(int attempt) {
    std::lock_guard lock(lock_);
    heldFrom_ = attempt;
    held_.clear();
  }
  // Kept only from the attempt a soft retry replaced, and only so many.
  void keepForRetry(int attempt, const PCMBuffer& buffer) {
    std::lock_guard lock(lock_);
    if (heldFrom_ == 0 || heldFrom_ != attempt || held_.size() >= maxRetryBuffers) return;
    try {
      held_.push_back(copyPCMBuffer(buffer));
    } catch (const SystemError&) {
      // An empty buffer holds nothing to replay.
    }
  }
  // The next attempt takes them, oldest first; nothing is held after.
  std::vector<std::shared_ptr<const PCMBuffer>> takeHeld() {
    std::lock_guard lock(lock_);
    heldFrom_ = 0;
    return std::exchange(held_, {});
  }
  // One buffer of `attempt`'s tap: the attempt's record after it and whether
  // it was the attempt's first speech; nothing once the attempt was replaced.
  std::optional<std::pair<DualAttemptTelemetry, bool>> recordTap(int attempt, uint64_t now, float rms, float peak,
                                                                 bool isSpeech) {
    std::lock_guard lock(lock_);
    if (attempt_ != attempt) return std::nullopt;
    const bool firstSpeech = telemetry_.recordTap(now, rms, peak);
    ++totals_.tapBuffers;
    if (isSpeech) ++totals_.speechFrames;
    return std::make_pair(telemetry_, firstSpeech);
  }
  Result recordPrimaryResult(uint64_t now) {
    std::lock_guard lock(lock_);
    const bool first = !telemetry_.firstPrimaryResultUptime;
    telemetry_.recordPrimaryResult(now);
    return {telemetry_.primaryResultCount, first, telemetry_.attemptStartUptime};
  }
  Result recordClassicResult(uint64_t now) {
    std::lock_guard lock(lock_);
    const bool first = !telemetry_.firstClassicResultUptime;
    telemetry_.recordClassicResult(now);
    return {telemetry_.classicResultCount, first, telemetry_.attemptStartUptime};
  }
  DualAttemptTelemetry attempt() const {
    std::lock_guard lock(lock_);
    return telemetry_;
  }
  Totals totals() const {
    std::lock_guard lock(lock_);
    return totals_;
  }

 private:
  mutable std::mutex lock_;
  int attempt_ = 0;
  int heldFrom_ = 0;
  std::vector<std::shared_ptr<const PCMBuffer>> held_;
  DualAttemptTelemetry telemetry_;
  Totals totals_;
};

}  // namespace vk
