#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/AudioEngine.h"
#include "platform/SystemError.h"

namespace vk::sim {

// Mono audio read from a WAV file (16-bit or 32-bit integer, 32-bit float;
// channels mixed down).
struct WavAudio {
  double sampleRate = 0;
  std::vector<float> samples;
};
std::optional<WavAudio> readWav(const std::filesystem::path& path);

// Generated test signals.
std::vector<float> sineWave(double frequency, float amplitude, double seconds, double sampleRate);
std::vector<float> silence(double seconds, double sampleRate);

// The simulated microphone: its hardware format and the audio it will hear,
// shared by every engine made from the same factory.
class SimMicrophone {
 public:
  explicit SimMicrophone(AudioFormat format = AudioFormat::float32(48000, 1)) : format_(format) {}

  AudioFormat format() const;
  // A device change: engines report the new format from now on.
  void setFormat(AudioFormat format);

  // Appends mono samples at the format's rate; every channel carries them.
  void queue(const std::vector<float>& samples);
  size_t queuedFrames() const;
  // The next `frames` samples, padded with silence when the script runs dry.
  std::vector<float> take(size_t frames);

  // A suspended source (a busy or suspended capture device, a microphone
  // pulled out): engines start and run, but no buffer reaches a tap; what
  // the microphone hears meanwhile is lost.
  void setSuspended(bool suspended);
  bool isSuspended() const;

  // The next `count` engine starts throw this error.
  void failNextStarts(int count, SystemError error);
  std::optional<SystemError> consumeStartFailure();

 private:
  mutable std::mutex mutex_;
  AudioFormat format_;
  std::deque<float> samples_;
  int startFailures_ = 0;
  std::optional<SystemError> startError_;
  bool suspended_ = false;
};

// An audio engine whose input is the simulated microphone. Buffers reach the
// tap on a real audio thread of the engine's own, in one of two ways:
// `deliver(n)` hands over exactly n buffers and waits until the tap has had
// them (silence when the script is dry; nothing while the microphone is
// suspended); `play()` lets the thread run through
// the queued audio as fast as the tap takes it.
class SimAudioEngine : public AudioEngine {
 public:
  explicit SimAudioEngine(std::shared_ptr<SimMicrophone> microphone) : microphone_(std::move(microphone)) {}
  ~SimAudioEngine() override;

  AudioFormat inputFormat(int bus) const override;
  void prepare() override;
  void start() override;
  void stop() override;
  void reset() override;
  bool isRunning() const override;

  // Test driving; never from the tap block itself. Waiting on the tap
  // throws after 30 s rather than hang the test.
  void deliver(size_t buffers);
  void play();
  // Waits until the free-running thread has used up the queued audio.
  void waitUntilDrained();
  // One buffer taken up now for the tap as it stands; running the result
  // later hands it to that tap block even if the tap went meanwhile, as a
  // buffer already under way on a real audio thread is. Empty without a tap.
  std::function<void()> takeBufferInFlight(int bus = 0);

  bool hasTap(int bus = 0) const;
  size_t deliveredCount() const;
  // Calls made so far (from the controlling thread).
  int prepareCount() const { return prepareCount_; }
  int startCount() const { return startCount_; }
  int resetCount() const { return resetCount_; }

 protected:
  void addTap(int bus, uint32_t bufferSize, const AudioFormat& format, AudioTapBlock block) override;
  void removeTap(int bus) override;

 private:
  struct Tap {
    uint32_t bufferSize = 0;
    AudioFormat format;
    AudioTapBlock block;
  };
  void run();
  void joinThread();
  std::shared_ptr<PCMBuffer> makeBuffer(const Tap& tap);

  std::shared_ptr<SimMicrophone> microphone_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, Tap> taps_;
  bool running_ = false;
  bool freeRunning_ = false;
  bool delivering_ = false;
  size_t permits_ = 0;
  size_t delivered_ = 0;
  std::thread thread_;
  int prepareCount_ = 0, startCount_ = 0, resetCount_ = 0;
};

class SimAudioEngineFactory : public AudioEngineFactory {
 public:
  explicit SimAudioEngineFactory(std::shared_ptr<SimMicrophone> microphone) : microphone_(std::move(microphone)) {}
  std::shared_ptr<AudioEngine> makeEngine() override;

  const std::shared_ptr<SimMicrophone>& microphone() const { return microphone_; }
  std::shared_ptr<SimAudioEngine> lastEngine() const { return engines_.empty() ? nullptr : engines_.back().lock(); }
  size_t madeCount() const { return made_; }
  // Forgets the engines that are gone: a weak reference keeps the memory of
  // an engine made in one piece with its count.
  void dropFinished();

 private:
  std::shared_ptr<SimMicrophone> microphone_;
  std::vector<std::weak_ptr<SimAudioEngine>> engines_;
  size_t made_ = 0;
};

}  // namespace vk::sim
