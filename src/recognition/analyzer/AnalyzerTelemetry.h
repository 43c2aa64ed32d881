#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "recognition/SessionTelemetry.h"

namespace vk {

// What an analyzer session counted: its tap's buffers on the audio thread,
// its results on the main thread. Any thread, behind one lock.
class AnalyzerTelemetry {
 public:
  AnalyzerTelemetry() = default;
  AnalyzerTelemetry(const AnalyzerTelemetry&) = delete;
  AnalyzerTelemetry& operator=(const AnalyzerTelemetry&) = delete;

  SpeechAnalyzerSessionTelemetry snapshot() const {
    std::lock_guard lock(lock_);
    return telemetry_;
  }
  // The session's start, kept from the first call on.
  void markStart(std::optional<uint64_t> start) {
    std::lock_guard lock(lock_);
    if (!telemetry_.sessionStartUptime) telemetry_.sessionStartUptime = start;
  }
  // Runs `f` with the counts under the lock; keep `f` short.
  template <typename F>
  auto with(F&& f) {
    std::lock_guard lock(lock_);
    return f(telemetry_);
  }

 private:
  mutable std::mutex lock_;
  SpeechAnalyzerSessionTelemetry telemetry_;
};

}  // namespace vk
