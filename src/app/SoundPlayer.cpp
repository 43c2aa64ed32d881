/*
 * Loads two cue files, converts them to the output's format and plays them through a serial queue.
 * A play request is checked on the caller's thread, then the queue starts the output if needed,
 * cuts off the previous cue and plays the new one. The end of a cue comes back to the same queue
 * and schedules the idle shutdown, which the next cue cancels. The output's running state and the
 * pending shutdown are handled on that queue, so they need no lock.
 */
#include "app/SoundPlayer.h"

#include <algorithm>
#include <cmath>

#include "core/Log.h"
#include "platform/SystemError.h"
#include "platform/WavFile.h"

namespace vk {

namespace {

std::optional<std::filesystem::path> soundResource(const Folders& folders, const char* name) {
  auto path = folders.resources() / "Sounds" / (std::string(name) + ".wav");
  // The error_code overload reports an unreadable path as false instead of throwing, so it counts
  // as a missing cue.
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  return path;
}

std::shared_ptr<PCMBuffer> loadCue(const std::optional<std::filesystem::path>& location) {
  if (!location) return nullptr;
  try {
    return readWavFile(*location);  // none for a file without frames, which needs no line
  } catch (const SystemError& error) {
    log("SoundPlayer: failed to load " + location->filename().string() + ": " + error.localizedDescription());
    return nullptr;
  }
}

}  // namespace

std::shared_ptr<SoundPlayer> SoundPlayer::create(Dependencies dependencies) {
  return std::shared_ptr<SoundPlayer>(new SoundPlayer(std::move(dependencies)));
}

// The queue is made from deps_, as the parameter has already been moved from; deps_ must therefore
// stay declared before workQueue_.
SoundPlayer::SoundPlayer(Dependencies dependencies)
    : deps_(std::move(dependencies)), workQueue_(deps_.queues->makeSerialQueue("SoundPlayer.queue")) {
  auto stored = deps_.defaults->object("soundEnabled");
  // Only a stored boolean false switches the cues off. A missing value, or one of another type
  // such as the string "false", leaves them on.
  isEnabled_ = !(stored && stored->is_boolean()) || stored->get<bool>();
  onSoundURL_ = soundResource(*deps_.folders, "dictation_on");
  offSoundURL_ = soundResource(*deps_.folders, "dictation_off");
  loadCues();
}

void SoundPlayer::loadCues() {
  auto on = loadCue(onSoundURL_);
  auto off = loadCue(offSoundURL_);
  // One missing cue does not silence the other: its null buffer passes through the conversion and
  // is skipped when played.
  if (!on && !off) {
    log("SoundPlayer: cue buffers unavailable; sound cues disabled");
    return;
  }
  const AudioFormat target = deps_.output->outputFormat();
  onBuffer_ = convertToOutputFormat(std::move(on), target);
  offBuffer_ = convertToOutputFormat(std::move(off), target);
}

// A cue whose conversion fails keeps its file's format; the output still plays it.
std::shared_ptr<const PCMBuffer> SoundPlayer::convertToOutputFormat(std::shared_ptr<PCMBuffer> buffer,
                                                                    const AudioFormat& target) {
  if (!buffer || buffer->format() == target) return buffer;
  auto converter = deps_.converters->makeConverter(buffer->format(), target);
  if (!converter) {
    log("SoundPlayer: failed to create cue format converter");
    return buffer;
  }
  // Rounded up so that the last partial frame has room: 1000 frames at 22050 Hz become 2176.87 at
  // 48000 Hz, so 2177. The clamp keeps at least one frame and stays within what uint32_t can hold.
  double frames = std::ceil(target.sampleRate / buffer->format().sampleRate * buffer->frameLength());
  auto capacity = static_cast<uint32_t>(std::clamp(frames, 1.0, static_cast<double>(UINT32_MAX)));
  auto output = PCMBuffer::make(target, capacity);
  if (!output) {
    log("SoundPlayer: failed to allocate converted cue buffer");
    return buffer;
  }
  // The converter pulls its input through the callback. The first call hands over the whole cue,
  // and later ones report the end of the stream, so the cue is not converted twice.
  bool handedOver = false;
  try {
    converter->convert(*output, [&](uint32_t, ConverterInputStatus& status) -> std::shared_ptr<const PCMBuffer> {
      if (handedOver) {
        status = ConverterInputStatus::endOfStream;
        return nullptr;
      }
      handedOver = true;
      status = ConverterInputStatus::haveData;
      return buffer;
    });
  } catch (const SystemError& error) {
    log("SoundPlayer: cue conversion failed: " + error.localizedDescription());
    return buffer;
  }
  return output;
}

bool SoundPlayer::guardsAllow() const {
  // The route is asked for at each cue, so a device change takes effect without a restart. Without
  // a route function, only the switch decides.
  return isEnabled_ && !(deps_.isBluetoothRoute && deps_.isBluetoothRoute());
}

void SoundPlayer::playStartCue() { play(onBuffer_, startCueVolume); }

void SoundPlayer::playStopCue() { play(offBuffer_, stopCueVolume); }

// Plays from the file, not the converted buffer, so it works even when the cue could not be
// decoded.
void SoundPlayer::playStopCueFallback() {
  if (!guardsAllow() || !offSoundURL_) return;
  deps_.output->playSystemSound(*offSoundURL_, stopCueVolume);
}

void SoundPlayer::play(std::shared_ptr<const PCMBuffer> buffer, float volume) {
  if (!guardsAllow() || !buffer) return;
  std::weak_ptr<SoundPlayer> weak = weak_from_this();
  workQueue_->async([weak, buffer = std::move(buffer), volume] {
    if (auto self = weak.lock()) self->playOnQueue(buffer, volume);
  });
}

void SoundPlayer::playOnQueue(const std::shared_ptr<const PCMBuffer>& buffer, float volume) {
  // A shutdown left over from the previous cue could otherwise stop the output just before this
  // one starts.
  idleShutdownWork_.cancel();
  if (!deps_.output->isRunning()) {
    try {
      deps_.output->start();
    } catch (const SystemError& error) {
      // Logged once per run of failures; the next successful pass sets the flag back.
      if (!didLogEngineStartFailure_) log("SoundPlayer: engine start failed: " + error.localizedDescription());
      didLogEngineStartFailure_ = true;
      return;
    }
  }
  didLogEngineStartFailure_ = false;
  deps_.output->stopPlayer();  // a cue still playing is cut off
  std::weak_ptr<SoundPlayer> weak = weak_from_this();
  deps_.output->play(buffer, volume, [weak] {
    // On the output's callback thread: only hop over to the cue queue.
    auto self = weak.lock();
    if (!self) return;
    self->workQueue_->async([weak] {
      if (auto player = weak.lock()) player->scheduleIdleShutdown(idleShutdownSeconds);
    });
  });
}

void SoundPlayer::scheduleIdleShutdown(double delay) {
  std::weak_ptr<SoundPlayer> weak = weak_from_this();
  idleShutdownWork_ = workQueue_->asyncAfter(std::max(delay, 0.0), [weak] {
    auto self = weak.lock();
    if (!self) return;
    auto& output = *self->deps_.output;
    // Looked up when the work runs, not when it is scheduled: a cue that is playing by then keeps
    // the output on.
    if (output.isRunning() && !output.isPlaying()) output.stop();
  });
}

void SoundPlayer::releaseEngine() {
  // Capturing the bare this is enough, because sync returns only after the work has run.
  workQueue_->sync([this] { releaseOnQueue(); });
}

void SoundPlayer::releaseOnQueue() {
  idleShutdownWork_.cancel();
  deps_.output->stopPlayer();
  if (deps_.output->isRunning()) deps_.output->stop();
}

void SoundPlayer::stop() {
  std::weak_ptr<SoundPlayer> weak = weak_from_this();
  workQueue_->async([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->deps_.output->stopPlayer();
    // Even with no delay the shutdown is a separate work item, so a cue queued in the meantime can
    // still cancel it.
    self->scheduleIdleShutdown(0);
  });
}

}  // namespace vk
