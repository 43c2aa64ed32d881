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

  // What the user said since the key press, held for a restart of the
  // capture: what the first attempt's recognisers were given (the
  // pre-captured speech, then its tap's audio) and what its tap still hears
  // while a soft retry replaces it, through the cooldown and a slow restart.
  // Held by time, for as long as a restart may come: the health probe's last
  // look at decoders that keep decoding comes a minute into an attempt, and a
  // restart on a busy machine took 7 s.
  static constexpr double maxHeldSeconds = 75;
  struct Held {
    std::vector<std::shared_ptr<const PCMBuffer>> buffers;
    double seconds = 0;
    // Audio past the bound, never held.
    double droppedSeconds = 0;
  };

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

  // What `attempt`'s recognisers are given is held from now on.
  void holdFor(int attempt) {
    std::lock_guard lock(lock_);
    holding_ = attempt;
    held_ = {};
  }
  // A soft retry replaced `attempt`: what its tap still delivers until it is
  // removed (or had under way) is held too, after what it held already.
  void holdForRetry(int attempt) {
    std::lock_guard lock(lock_);
    if (holding_ == attempt) return;
    holding_ = attempt;
    held_ = {};
  }
  // No restart can come any more: nothing more is held, and what was goes.
  void stopHolding() { holdFor(0); }
  // A buffer given to `attempt`'s recognisers, or heard by its tap after
  // the attempt was replaced: held while that attempt's audio is.
  void hold(int attempt, std::shared_ptr<const PCMBuffer> buffer) {
    std::lock_guard lock(lock_);
    if (holding_ == 0 || holding_ != attempt || !buffer) return;
    const double rate = buffer->format().sampleRate;
    const double seconds = rate > 0 ? buffer->frameLength() / rate : 0;
    // Past the bound the rest goes, so that what is held has no gap.
    if (held_.droppedSeconds > 0 || held_.seconds + seconds > maxHeldSeconds) {
      held_.droppedSeconds += seconds;
      return;
    }
    held_.seconds += seconds;
    held_.buffers.push_back(std::move(buffer));
  }
  // The tap's buffer, copied only when it is held.
  void holdCopy(int attempt, const PCMBuffer& buffer) {
    if (!isHolding(attempt)) return;
    try {
      hold(attempt, copyPCMBuffer(buffer));
    } catch (const SystemError&) {
      // An empty buffer holds nothing to replay.
    }
  }
  // A retry takes what an attempt before it held, oldest first; nothing is
  // held after. An attempt's own start takes nothing.
  Held takeHeld(int retry) {
    std::lock_guard lock(lock_);
    if (holding_ == retry) return {};
    holding_ = 0;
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
  bool isHolding(int attempt) const {
    std::lock_guard lock(lock_);
    return holding_ != 0 && holding_ == attempt;
  }

  mutable std::mutex lock_;
  int attempt_ = 0;
  // The attempt whose audio is held (0: none).
  int holding_ = 0;
  Held held_;
  DualAttemptTelemetry telemetry_;
  Totals totals_;
};

}  // namespace vk
