/*
 * Feeds scripted mono samples to audio taps on a real thread of each engine's own. Samples wait in
 * the microphone's queue; the engine's thread takes one buffer's worth, converts it to the tap's
 * format and calls the tap block. It works only while bus 0 has a tap, and either a permit from
 * deliver or free running from play lets it go on. The engine's mutex guards the taps and the run
 * state, and changed_ announces changes to them. The microphone has a mutex of its own, which may
 * be taken while the engine's is held but not the other way round.
 */
#include "platform/sim/SimAudio.h"

#include "platform/SystemError.h"
#include "platform/WavFile.h"

#include <chrono>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace vk::sim {

namespace {
// A tap thread that hangs fails the test that drives it instead of hanging it.
constexpr auto waitLimit = std::chrono::seconds(30);
}  // namespace

// A SystemError and a missing buffer both give an empty result; other exceptions pass through.
std::optional<WavAudio> readWav(const std::filesystem::path& path) {
  std::shared_ptr<PCMBuffer> buffer;
  try {
    buffer = readWavFile(path);
  } catch (const SystemError&) {
    return std::nullopt;
  }
  if (!buffer) return std::nullopt;
  // The microphone is mono: channels mix down.
  const uint32_t channels = buffer->format().channelCount;
  WavAudio audio;
  audio.sampleRate = buffer->format().sampleRate;
  audio.samples.assign(buffer->frameLength(), 0.0f);
  for (uint32_t c = 0; c < channels; ++c) {
    const float* data = buffer->floatChannelData(c);
    // Dividing by the channel count makes the mix an average, so it cannot grow louder than the
    // loudest channel: 0.5 and 1.0 in stereo give 0.25 + 0.5 = 0.75.
    for (uint32_t f = 0; f < buffer->frameLength(); ++f) audio.samples[f] += data[f] / static_cast<float>(channels);
  }
  return audio;
}

std::vector<float> sineWave(double frequency, float amplitude, double seconds, double sampleRate) {
  // Rounded because the product may land just below a whole number, where a plain cast would lose
  // a sample.
  auto count = static_cast<size_t>(std::llround(seconds * sampleRate));
  std::vector<float> samples(count);
  for (size_t i = 0; i < count; ++i)
    samples[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / sampleRate));
  return samples;
}

std::vector<float> silence(double seconds, double sampleRate) {
  return std::vector<float>(static_cast<size_t>(std::llround(seconds * sampleRate)), 0.0f);
}

// MARK: microphone

AudioFormat SimMicrophone::format() const {
  std::lock_guard lock(mutex_);
  return format_;
}

void SimMicrophone::setFormat(AudioFormat format) {
  std::lock_guard lock(mutex_);
  format_ = format;
}

void SimMicrophone::queue(const std::vector<float>& samples) {
  std::lock_guard lock(mutex_);
  samples_.insert(samples_.end(), samples.begin(), samples.end());
}

size_t SimMicrophone::queuedFrames() const {
  std::lock_guard lock(mutex_);
  return samples_.size();
}

std::vector<float> SimMicrophone::take(size_t frames) {
  std::lock_guard lock(mutex_);
  std::vector<float> out(frames, 0.0f);
  // With 3 samples queued and 5 asked for, 3 are copied, the last two stay zero and the queue ends
  // up empty.
  size_t n = std::min(frames, samples_.size());
  std::copy(samples_.begin(), samples_.begin() + static_cast<long>(n), out.begin());
  samples_.erase(samples_.begin(), samples_.begin() + static_cast<long>(n));
  return out;
}

void SimMicrophone::setSuspended(bool suspended) {
  std::lock_guard lock(mutex_);
  suspended_ = suspended;
}

bool SimMicrophone::isSuspended() const {
  std::lock_guard lock(mutex_);
  return suspended_;
}

void SimMicrophone::failNextStarts(int count, SystemError error) {
  std::lock_guard lock(mutex_);
  startFailures_ = count;
  startError_ = std::move(error);
}

// Uses up one planned failure per call. The error stays stored for the remaining ones, and a count
// of zero or less means no failure.
std::optional<SystemError> SimMicrophone::consumeStartFailure() {
  std::lock_guard lock(mutex_);
  if (startFailures_ <= 0 || !startError_) return std::nullopt;
  --startFailures_;
  return startError_;
}

// MARK: engine

SimAudioEngine::~SimAudioEngine() { stop(); }

AudioFormat SimAudioEngine::inputFormat(int) const { return microphone_->format(); }

// A second tap on the same bus throws and leaves the first in place. The notification matters when
// the thread is already running and waiting for a tap.
void SimAudioEngine::addTap(int bus, uint32_t bufferSize, const AudioFormat& format, AudioTapBlock block) {
  std::lock_guard lock(mutex_);
  if (taps_.count(bus)) throw std::logic_error("SimAudioEngine: a tap is already installed on this bus");
  taps_[bus] = Tap{bufferSize, format, std::move(block)};
  changed_.notify_all();
}

// A tap block may remove its own tap: on the engine's thread the wait is skipped, because
// delivering_ turns false only after the block returns and the wait would not end.
void SimAudioEngine::removeTap(int bus) {
  std::unique_lock lock(mutex_);
  // Once this returns the block is not running and will not run again.
  if (std::this_thread::get_id() != thread_.get_id()) changed_.wait(lock, [&] { return !delivering_; });
  taps_.erase(bus);
  // Also wakes a deliver call that is waiting for buffers this tap will no longer take.
  changed_.notify_all();
}

void SimAudioEngine::prepare() { ++prepareCount_; }

void SimAudioEngine::start() {
  // Comes first, so a failed start is not counted and changes nothing in the engine. A start on a
  // running engine uses up a planned failure too.
  if (auto failure = microphone_->consumeStartFailure()) throw *failure;
  std::lock_guard lock(mutex_);
  ++startCount_;
  if (running_) return;
  running_ = true;
  // The new thread blocks on mutex_ until this function returns, so thread_ is set before a tap
  // block can run and have its thread id compared.
  thread_ = std::thread([this] { run(); });
}

void SimAudioEngine::stop() {
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    running_ = false;
    freeRunning_ = false;
    // Permits left over must not carry into the next start; delivered_ keeps counting across
    // starts.
    permits_ = 0;
    changed_.notify_all();
  }
  // Joined with the mutex released, since run needs it to see that running_ is false and leave its
  // loop.
  joinThread();
}

void SimAudioEngine::joinThread() {
  // A thread cannot join itself, so a stop from within the tap block returns without waiting.
  if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id()) thread_.join();
}

void SimAudioEngine::reset() { ++resetCount_; }

bool SimAudioEngine::isRunning() const {
  std::lock_guard lock(mutex_);
  return running_;
}

bool SimAudioEngine::hasTap(int bus) const {
  std::lock_guard lock(mutex_);
  return taps_.count(bus) > 0;
}

size_t SimAudioEngine::deliveredCount() const {
  std::lock_guard lock(mutex_);
  return delivered_;
}

void SimAudioEngine::deliver(size_t buffers) {
  std::unique_lock lock(mutex_);
  if (!running_ || !taps_.count(0)) return;
  if (microphone_->isSuspended()) {
    // The audio is taken and dropped without giving permits: 3 buffers of 1024 frames lose up to
    // 3072 queued samples and the tap hears nothing.
    microphone_->take(static_cast<size_t>(taps_.at(0).bufferSize) * buffers);
    return;
  }
  permits_ += buffers;
  // The count is cumulative: with 5 delivered and 2 asked for, the wait ends at 7. It also ends
  // when the engine stops or the tap goes.
  size_t target = delivered_ + buffers;
  changed_.notify_all();
  if (!changed_.wait_for(lock, waitLimit, [&] { return delivered_ >= target || !running_ || !taps_.count(0); }))
    throw std::runtime_error("SimAudioEngine: the tap did not take its buffers in time");
}

// Free running lasts until stop. Queueing audio does not signal changed_, so queue it before this
// call, or call this again to wake an idle thread.
void SimAudioEngine::play() {
  std::lock_guard lock(mutex_);
  freeRunning_ = true;
  changed_.notify_all();
}

void SimAudioEngine::waitUntilDrained() {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, waitLimit, [&] {
        // An empty queue is not enough: the last buffer may still be in the tap block, which
        // delivering_ shows.
        return !running_ || !freeRunning_ || (!delivering_ && microphone_->queuedFrames() == 0);
      }))
    throw std::runtime_error("SimAudioEngine: the tap did not drain the queued audio in time");
}

std::function<void()> SimAudioEngine::takeBufferInFlight(int bus) {
  std::lock_guard lock(mutex_);
  auto it = taps_.find(bus);
  if (it == taps_.end()) return {};
  std::shared_ptr<const PCMBuffer> buffer = makeBuffer(it->second);
  // The block is copied into the result, so it outlives the tap. This path needs no running thread
  // and leaves delivered_ alone.
  return [block = it->second.block, buffer] {
    if (buffer) block(buffer);
  };
}

std::shared_ptr<PCMBuffer> SimAudioEngine::makeBuffer(const Tap& tap) {
  auto buffer = PCMBuffer::make(tap.format, tap.bufferSize);
  if (!buffer) return nullptr;
  std::vector<float> mono = microphone_->take(tap.bufferSize);
  buffer->setFrameLength(tap.bufferSize);
  const AudioFormat& f = tap.format;
  for (uint32_t c = 0; c < f.channelCount; ++c) {
    for (uint32_t i = 0; i < tap.bufferSize; ++i) {
      size_t buf = f.interleaved ? 0 : c;
      // Frame 3 of channel 1 in stereo is element 3 * 2 + 1 = 7 of the single interleaved buffer,
      // or element 3 of the second buffer when channels are separate.
      size_t index = f.interleaved ? static_cast<size_t>(i) * f.channelCount + c : i;
      float v = std::clamp(mono[i], -1.0f, 1.0f);
      switch (f.commonFormat) {
        case PCMCommonFormat::float32: buffer->floatChannelData(buf)[index] = v; break;
        case PCMCommonFormat::float64: buffer->doubleChannelData(buf)[index] = v; break;
        case PCMCommonFormat::int16: buffer->int16ChannelData(buf)[index] = static_cast<int16_t>(std::lround(v * 32767.0f)); break;
        // The factor is a double because a float would round it up to 2147483648, which overflows
        // int32_t at full scale.
        case PCMCommonFormat::int32: buffer->int32ChannelData(buf)[index] = static_cast<int32_t>(std::lround(v * 2147483647.0)); break;
        case PCMCommonFormat::other: break;
      }
    }
  }
  return buffer;
}

void SimAudioEngine::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] {
      return !running_ || (taps_.count(0) && (permits_ > 0 || (freeRunning_ && microphone_->queuedFrames() > 0)));
    });
    if (!running_) break;
    if (permits_ > 0) --permits_;
    // A copy, so that the block stays alive while it runs even if it removes its own tap.
    Tap tap = taps_.at(0);
    delivering_ = true;
    // The block runs unlocked because it may call back into the engine, and mutex_ is not
    // recursive.
    lock.unlock();
    auto buffer = makeBuffer(tap);
    if (buffer) tap.block(buffer);
    lock.lock();
    delivering_ = false;
    // Counted even when no buffer could be made; otherwise deliver would wait until its time
    // limit.
    ++delivered_;
    changed_.notify_all();
  }
  delivering_ = false;
  changed_.notify_all();
}

std::shared_ptr<AudioEngine> SimAudioEngineFactory::makeEngine() {
  auto engine = std::make_shared<SimAudioEngine>(microphone_);
  // Held weakly, so the caller alone decides how long the engine lives.
  engines_.push_back(engine);
  ++made_;
  return engine;
}

// The count of engines made is kept apart and does not shrink here.
void SimAudioEngineFactory::dropFinished() {
  std::erase_if(engines_, [](const auto& engine) { return engine.expired(); });
}

}  // namespace vk::sim
