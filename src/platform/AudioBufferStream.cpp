/*
 * Queues audio buffers under one mutex and wakes the consumer through a handler called after the
 * lock is released, so the handler may call takeAll() itself.
 */
#include "platform/AudioBufferStream.h"

namespace vk {

void AudioBufferStream::append(std::shared_ptr<const PCMBuffer> buffer) {
  if (!buffer) return;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    // 480 frames at 48000 Hz add 0.01 seconds.
    if (buffer->format().sampleRate > 0) appendedSeconds_ += buffer->frameLength() / buffer->format().sampleRate;
    pending_.push_back(std::move(buffer));
    ++appended_;
  }
  wake();
}

void AudioBufferStream::finish() {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
  }
  wake();
}

std::vector<std::shared_ptr<const PCMBuffer>> AudioBufferStream::takeAll() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<const PCMBuffer>> taken(pending_.begin(), pending_.end());
  pending_.clear();
  return taken;
}

// Can be true while buffers are still pending; a takeAll() made after seeing true gets the last of
// them.
bool AudioBufferStream::isFinished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

size_t AudioBufferStream::appendedCount() const {
  std::lock_guard lock(mutex_);
  return appended_;
}

double AudioBufferStream::appendedSeconds() const {
  std::lock_guard lock(mutex_);
  return appendedSeconds_;
}

void AudioBufferStream::setWakeHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  wakeHandler_ = handler ? std::make_shared<const std::function<void()>>(std::move(handler)) : nullptr;
}

void AudioBufferStream::wake() {
  std::shared_ptr<const std::function<void()>> handler;
  {
    std::lock_guard lock(mutex_);
    // The shared copy keeps the handler alive during the call even if setWakeHandler() replaces it
    // meanwhile.
    handler = wakeHandler_;
  }
  if (handler) (*handler)();
}

}  // namespace vk
