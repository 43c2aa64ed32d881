#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/AudioBufferStream.h"
#include "platform/ClassicSpeech.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "recognition/BufferConverter.h"

namespace vk {

// Where the tap hands the live preview sidecar its audio. The tap converts
// for the sidecar with the format and converter set with its input, never
// with the main thread's analyzer format and converter. A Local AI session
// without a sidecar analyzer gives its classic live preview the tap instead.
struct PreviewSidecarTap {
  std::shared_ptr<AudioBufferStream> input;
  std::optional<AudioFormat> format;
  std::shared_ptr<BufferConverter> converter;
  std::shared_ptr<ClassicRecognitionRequest> classicRequest;
};

// What the audio thread records for one session, behind one lock. The tap
// holds the sink, never the recogniser or the session, so the last owner of
// either is never the audio thread.
class SessionTapSink {
 public:
  struct State {
    std::optional<WallTime> lastTapBufferTime;
    std::optional<WallTime> lastSpeechAudioTime;
    // What the live preview sidecar hears; its object sets and clears it.
    PreviewSidecarTap previewSidecar;
  };

  SessionTapSink(uint64_t session, std::shared_ptr<MainQueue> mainQueue, std::shared_ptr<const Clock> clock)
      : session_(session), mainQueue_(std::move(mainQueue)), clock_(std::move(clock)) {}

  uint64_t session() const { return session_; }
  // Where the audio thread sends everything but its own records.
  MainQueue& mainQueue() const { return *mainQueue_; }
  const Clock& clock() const { return *clock_; }
  // Buffers still count; false once the session stopped listening.
  bool isOpen() const { return open_.load(); }
  void close() { open_ = false; }
  // True for the first caller only: the capture became active once.
  bool claimCaptureActive() {
    bool expected = false;
    return captureActive_.compare_exchange_strong(expected, true);
  }
  bool captureBecameActive() const { return captureActive_.load(); }

  // Runs `f` with the state under the lock; any thread. Keep `f` short.
  template <typename F>
  auto with(F&& f) {
    std::lock_guard lock(lock_);
    return f(state_);
  }
  template <typename F>
  auto with(F&& f) const {
    std::lock_guard lock(lock_);
    return f(static_cast<const State&>(state_));
  }

 private:
  const uint64_t session_;
  const std::shared_ptr<MainQueue> mainQueue_;
  const std::shared_ptr<const Clock> clock_;
  std::atomic<bool> open_{true};
  std::atomic<bool> captureActive_{false};
  mutable std::mutex lock_;
  State state_;
};

}  // namespace vk
