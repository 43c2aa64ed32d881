#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/AudioBuffer.h"

namespace vk {

// Audio on its way from the tap thread to a recogniser: appended from any
// thread without waiting for the recogniser, taken by the recogniser's backend.
// It stands in for both the classic request's buffer appends and the
// analyzer's unbounded input stream.
class AudioBufferStream {
 public:
  // Ignored once the stream is finished.
  void append(std::shared_ptr<const PCMBuffer> buffer);
  // No more audio: the recogniser finishes what it has.
  void finish();

  // Backend side.
  std::vector<std::shared_ptr<const PCMBuffer>> takeAll();
  bool isFinished() const;
  size_t appendedCount() const;
  // How much audio has been appended, in seconds at each buffer's own rate.
  double appendedSeconds() const;
  // Called on the appending thread after each append and after finish; keep it
  // short (wake a worker, post a job).
  void setWakeHandler(std::function<void()> handler);

 private:
  void wake();

  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<const PCMBuffer>> pending_;
  size_t appended_ = 0;
  double appendedSeconds_ = 0;
  bool finished_ = false;
  std::shared_ptr<const std::function<void()>> wakeHandler_;
};

}  // namespace vk
