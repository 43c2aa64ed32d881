/*
 * Playing a buffer records it and schedules its completion after the buffer's duration. That
 * pending work item is also the playing state, so starting another buffer or stopping cancels it,
 * and its completion does not run.
 */
#include "platform/sim/SimSoundOutput.h"

namespace vk::sim {

SimSoundOutput::SimSoundOutput(QueueFactory& queues, AudioFormat format)
    : format_(format), callbacks_(queues.makeSerialQueue("SimSoundOutput.callbacks")) {}

void SimSoundOutput::start() {
  if (startFailures_ > 0) {
    // A failed start changes neither `running_` nor the start count.
    --startFailures_;
    throw *startError_;
  }
  running_ = true;
  ++startCount_;
}

void SimSoundOutput::stop() {
  stopPlayer();
  if (running_) ++stopCount_;
  running_ = false;
}

void SimSoundOutput::stopPlayer() {
  if (finish_.isPending()) ++cutOffCount_;
  finish_.cancel();
}

void SimSoundOutput::play(std::shared_ptr<const PCMBuffer> buffer, float volume, Completion completion) {
  stopPlayer();
  // 88200 frames at 44100 Hz last 2 seconds; a null buffer or a zero rate finishes after 0
  // seconds.
  double seconds = buffer && buffer->format().sampleRate > 0 ? buffer->frameLength() / buffer->format().sampleRate : 0;
  played_.push_back({std::move(buffer), volume});
  finish_ = callbacks_->asyncAfter(seconds, [completion = std::move(completion)] {
    if (completion) completion();
  });
}

void SimSoundOutput::playSystemSound(const std::filesystem::path& file, float volume) {
  systemSounds_.push_back({file, volume});
}

void SimSoundOutput::failNextStarts(int count, SystemError error) {
  startFailures_ = count;
  startError_ = std::move(error);
}

}  // namespace vk::sim
