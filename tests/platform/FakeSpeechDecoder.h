#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "platform/AudioBuffer.h"
#include "platform/AudioBufferStream.h"
#include "platform/SystemError.h"
#include "platform/linux/EventLoop.h"
#include "platform/linux/PocketsphinxEngine.h"
#include "platform/sim/VirtualTime.h"
#include "platform/linux/PocketsphinxDecoder.h"

namespace vk::testsupport {

using linux_backend::DecodedUtterance;
using linux_backend::DecodedWord;

// What the decoders of a fake factory were asked to do.
struct DecoderRecord {
  std::vector<std::vector<std::string>> hotWords;  // one entry per utterance
  std::vector<std::vector<linux_backend::WordPronunciation>> vocabularies;  // one entry per utterance
  size_t samples = 0;                              // of the current utterance
  int finished = 0;
  int abandoned = 0;
  // The final pass finds no path: the final has no words.
  bool finalWithoutWords = false;
  // Run inside every `process` and `finish` call, on the decoding queue.
  std::function<void()> duringProcess;
  std::function<void()> duringFinish;
};

// A decoder that "hears" one word per 7000 samples of audio.
class FakeDecoder : public linux_backend::SpeechDecoder {
 public:
  explicit FakeDecoder(std::shared_ptr<DecoderRecord> record) : record_(std::move(record)) {}
  void useVocabulary(const std::vector<linux_backend::WordPronunciation>& words) override {
    record_->vocabularies.push_back(words);
  }
  void begin(const std::vector<std::string>& hotWords) override {
    record_->hotWords.push_back(hotWords);
    record_->samples = 0;
    inUtterance_ = true;
  }
  void process(const int16_t*, size_t count) override {
    if (record_->duringProcess) record_->duringProcess();
    record_->samples += count;
  }
  std::vector<DecodedWord> partial() override { return words(0); }
  DecodedUtterance finish(size_t alternatives) override {
    if (record_->duringFinish) record_->duringFinish();
    ++record_->finished;
    inUtterance_ = false;
    DecodedUtterance utterance{record_->finalWithoutWords ? std::vector<DecodedWord>() : words(0.75f), {}};
    for (size_t i = 0; i < alternatives; ++i) utterance.alternatives.push_back("reading " + std::to_string(i));
    return utterance;
  }
  void abandon() override {
    if (inUtterance_) ++record_->abandoned;
    inUtterance_ = false;
  }

 private:
  std::vector<DecodedWord> words(float confidence) const {
    std::vector<DecodedWord> out;
    for (size_t i = 0; i < record_->samples / 7000; ++i) out.push_back({"word" + std::to_string(i), confidence});
    return out;
  }
  std::shared_ptr<DecoderRecord> record_;
  bool inUtterance_ = false;
};

class FakeDecoderFactory : public linux_backend::SpeechDecoderFactory {
 public:
  bool available = true;
  int made = 0;
  std::shared_ptr<DecoderRecord> record = std::make_shared<DecoderRecord>();

  bool isAvailable() const override { return available; }
  std::unique_ptr<linux_backend::SpeechDecoder> makeDecoder() override {
    if (!available) throw SystemError("pocketsphinx", 1, "no model");
    ++made;
    return std::make_unique<FakeDecoder>(record);
  }
};

// For an engine: the fake's decoders share nothing, so every model may have it.
inline linux_backend::DecoderFactoryMaker sameFactory(std::shared_ptr<linux_backend::SpeechDecoderFactory> decoders) {
  return [decoders = std::move(decoders)] { return decoders; };
}

// Tap-sized buffers of a 440 Hz tone on the first channel.
inline std::shared_ptr<PCMBuffer> toneBuffer(const AudioFormat& format, uint32_t frames, uint64_t& position) {
  auto buffer = PCMBuffer::make(format, frames);
  buffer->setFrameLength(frames);
  for (uint32_t i = 0; i < frames; ++i, ++position) {
    const double v = 0.5 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(position) / format.sampleRate);
    if (format.commonFormat == PCMCommonFormat::float32) {
      buffer->floatChannelData(0)[i] = static_cast<float>(v);
      for (uint32_t c = 1; c < format.channelCount; ++c) buffer->floatChannelData(c)[i] = 0;
    } else {
      buffer->int16ChannelData(0)[i] = static_cast<int16_t>(std::lround(v * 32767));
    }
  }
  return buffer;
}

// Appends `seconds` of the tone in 10 ms tap buffers at 48 kHz.
inline void appendTone(AudioBufferStream& audio, const AudioFormat& format, double seconds, uint64_t& position) {
  const int buffers = static_cast<int>(seconds * format.sampleRate / 480);
  for (int b = 0; b < buffers; ++b) audio.append(toneBuffer(format, 480, position));
}

// The decoding engine over fake decoders, everything on the virtual clock.
class FakeDecodingTest : public ::testing::Test {
 protected:
  // Appends `seconds` of 48 kHz tap buffers and lets every queue run.
  void speak(AudioBufferStream& audio, double seconds, uint32_t channels = 1) {
    appendTone(audio, AudioFormat::float32(48000, channels), seconds, position_);
    time->runUntilIdle();
  }

  std::shared_ptr<sim::VirtualTime> time = sim::VirtualTime::create();
  std::shared_ptr<FakeDecoderFactory> decoders = std::make_shared<FakeDecoderFactory>();
  std::shared_ptr<linux_backend::PocketsphinxEngine> engine = linux_backend::PocketsphinxEngine::create(sameFactory(decoders), *time);

 private:
  uint64_t position_ = 0;
};

// Real decoding threads whose queues note being let go of on their own thread.
class WatchedQueueFactory : public QueueFactory {
 public:
  std::shared_ptr<std::atomic<bool>> diedOnItsOwnThread = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SerialQueue> makeSerialQueue(const std::string& label) override {
    return std::make_shared<Queue>(label, diedOnItsOwnThread);
  }

 private:
  class Queue : public SerialQueue {
   public:
    Queue(const std::string& label, std::shared_ptr<std::atomic<bool>> diedOnItsOwnThread)
        : inner_(std::make_unique<linux_backend::ThreadSerialQueue>(label)), flag_(std::move(diedOnItsOwnThread)) {
      inner_->sync([this] { thread_ = std::this_thread::get_id(); });
    }
    ~Queue() override {
      if (std::this_thread::get_id() == thread_) *flag_ = true;
    }
    const std::string& label() const override { return inner_->label(); }
    void async(Job job) override { inner_->async(std::move(job)); }
    void sync(Job job) override { inner_->sync(std::move(job)); }
    WorkItem asyncAfter(double seconds, Job job) override { return inner_->asyncAfter(seconds, std::move(job)); }

   private:
    std::unique_ptr<linux_backend::ThreadSerialQueue> inner_;
    std::shared_ptr<std::atomic<bool>> flag_;
    std::thread::id thread_;
  };
};

// Where two threads meet: each that arrives waits (2 s at most, or as long
// as given) for the other, so the meeting happens only when both are there at
// the same time.
class Rendezvous {
 public:
  explicit Rendezvous(std::chrono::seconds patience = std::chrono::seconds(2)) : patience_(patience) {}
  // Whether the other thread was there too.
  bool arrive() {
    std::unique_lock lock(mutex_);
    if (++present_ == 2) met_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, patience_, [this] { return met_; });
    --present_;
    return met_;
  }
  bool met() const {
    std::lock_guard lock(mutex_);
    return met_;
  }

 private:
  const std::chrono::seconds patience_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int present_ = 0;
  bool met_ = false;
};

// On another thread: waits (10 s at most) until the object has fewer owners
// than `owners`, that is until the test has let go of its own reference.
template <typename T>
void waitUntilLetGo(const std::weak_ptr<T>& object, long owners) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (object.use_count() >= owners && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace vk::testsupport
