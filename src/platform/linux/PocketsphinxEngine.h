#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/AudioBufferStream.h"
#include "platform/AudioConverter.h"
#include "platform/MainQueue.h"
#include "platform/SystemError.h"
#include "platform/linux/PocketsphinxDecoder.h"

struct SRC_STATE_tag;

namespace vk::linux_backend {

// Audio in any PCM format turned into the decoder's 16 kHz mono 16-bit
// samples. The first channel is used. The resampler runs on across buffers,
// so a stream cut into tap buffers decodes as one; a change of format ends
// the old resampler's stream and starts a new one.
class DecoderAudioFeed {
 public:
  static constexpr double decoderSampleRate = 16000;

  // Without converters, libsamplerate's.
  explicit DecoderAudioFeed(std::shared_ptr<AudioConverterFactory> converters);
  ~DecoderAudioFeed();
  DecoderAudioFeed(const DecoderAudioFeed&) = delete;
  DecoderAudioFeed& operator=(const DecoderAudioFeed&) = delete;

  // Appends the buffer's samples to `out`. Throws SystemError for a format it
  // cannot convert.
  void push(const PCMBuffer& buffer, std::vector<int16_t>& out);
  // Appends what the resampler still holds, at the end of the audio.
  void flush(std::vector<int16_t>& out);

 private:
  void begin(const AudioFormat& format);
  void resample(const float* samples, size_t frames, bool last, std::vector<int16_t>& out);

  std::shared_ptr<AudioConverterFactory> converters_;
  std::optional<AudioFormat> format_;
  std::unique_ptr<AudioConverter> toMono_;  // none when the input is mono float already
  SRC_STATE_tag* resampler_ = nullptr;      // none at the decoder's rate
  double ratio_ = 1;
};

struct DecodingOptions {
  bool partialResults = true;
  // Other readings wanted with the final result.
  size_t alternatives = 0;
  // Phrases whose words get a small bias (contextual strings).
  std::vector<std::string> hotWordPhrases;
  // A phrase-count model file whose phrases are hot words too.
  std::optional<std::filesystem::path> phraseModel;
  // Decoded on the engine's background queue, which gives way to other work
  // when the CPU is busy.
  bool background = false;
};

struct DecodingUpdate {
  std::vector<DecodedWord> words;
  std::vector<std::string> alternatives;
  bool isFinal = false;
};

// Called on the decoding queue: updates in order, then either the final
// update or one error, then nothing more.
struct DecodingCallbacks {
  std::function<void(const DecodingUpdate&)> onUpdate;
  std::function<void(const SystemError&)> onError;
};

class PocketsphinxEngine;

// The decoders of an engine and what makes them. Sessions and queued jobs hold
// this, never the engine: the engine owns the decoding queue, so it must not
// be let go of there.
class DecoderPool {
 public:
  DecoderPool(std::shared_ptr<SpeechDecoderFactory> decoders, std::shared_ptr<AudioConverterFactory> converters)
      : decoders_(std::move(decoders)), converters_(std::move(converters)) {}

  bool isAvailable() const { return decoders_->isAvailable(); }
  size_t decoderCount() const { return made_; }
  const std::shared_ptr<AudioConverterFactory>& converters() const { return converters_; }
  // Decoding queues: a pooled decoder, or a new one when all are busy.
  std::unique_ptr<SpeechDecoder> acquire();
  void release(std::unique_ptr<SpeechDecoder> decoder);
  // A job for the decoding queue; while it runs, `isRunningJob` holds on its
  // thread. The job knows the pool only by address, so it keeps nothing alive.
  Job job(Job work);
  bool isRunningJob() const;

 private:
  std::shared_ptr<SpeechDecoderFactory> decoders_;
  std::shared_ptr<AudioConverterFactory> converters_;
  std::atomic<size_t> made_{0};
  // The engine's two queues share the decoders.
  std::mutex idleMutex_, makeMutex_;
  std::vector<std::unique_ptr<SpeechDecoder>> idle_;
};

// The decoding of one audio stream until its end. Letting go of the session
// cancels it.
class DecodingSession : public std::enable_shared_from_this<DecodingSession> {
 public:
  ~DecodingSession();
  // No callbacks after this returns unless one is running on the decoding queue.
  void cancel() { cancelled_ = true; }
  bool isCancelled() const { return cancelled_; }
  // Samples the decoder has processed; any thread.
  uint64_t decodedSamples() const { return decoded_.load(); }
  // Until the session has its decoder ready (loaded, the user's words taken
  // in) or has ended; any thread.
  bool isPreparing() const { return preparing_.load(); }
  // Whether the decoder has worked through every buffer appended to its audio
  // so far, or has ended; any thread.
  bool isCaughtUp() const { return ended_.load() || decodedBuffers_.load() == audio_->appendedCount(); }
  // Seconds of the audio appended so far that the decoder has not decoded
  // yet; none once the session has ended. Any thread.
  double undecodedSeconds() const;

 private:
  friend class PocketsphinxEngine;
  DecodingSession(std::shared_ptr<DecoderPool> pool, std::weak_ptr<SerialQueue> queue,
                  std::shared_ptr<AudioBufferStream> audio, DecodingOptions options, DecodingCallbacks callbacks);
  void schedule();
  // Decoding queue.
  void pump();
  bool ensureDecoder();
  void end();
  void fail(const SystemError& error);

  std::shared_ptr<DecoderPool> pool_;
  // Only the engine owns the queue: a session let go of on it must not end it.
  std::weak_ptr<SerialQueue> queue_;
  std::shared_ptr<AudioBufferStream> audio_;
  DecodingOptions options_;
  DecodingCallbacks callbacks_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> scheduled_{false};
  std::atomic<uint64_t> decoded_{0};
  std::atomic<bool> preparing_{true};
  std::atomic<size_t> decodedBuffers_{0};
  std::atomic<bool> ended_{false};
  // Decoding queue.
  std::unique_ptr<SpeechDecoder> decoder_;
  DecoderAudioFeed feed_;
  size_t samplesSincePartial_ = 0;
  std::string lastPartial_;
};

// Decodes audio streams with pooled decoders on the engine's serial queue, or
// on its background queue for a session that asks for it: a decoder is taken
// from the pool for a session and given back at its end, and a new one is
// made only when every pooled decoder is busy. Streams that must be decoded
// side by side at the same priority need an engine each. Nothing queued holds
// the engine, so it always ends on the thread of its last owner.
class PocketsphinxEngine {
 public:
  // How much new audio, in decoder samples, asks for another partial result.
  static constexpr size_t partialIntervalSamples = 4000;
  static constexpr const char* queueLabel = "com.vantrelkesto.VantrelKesto.pocketsphinx";

  static std::shared_ptr<PocketsphinxEngine> create(std::shared_ptr<SpeechDecoderFactory> decoders,
                                                    QueueFactory& queues,
                                                    std::shared_ptr<AudioConverterFactory> converters = nullptr,
                                                    const std::string& label = queueLabel);

  bool isAvailable() const { return pool_->isAvailable(); }
  // Loads `decoders` decoders in the background, so the first session need
  // not wait: one for a recogniser of its own, two when a session runs two
  // recognisers at once (the classic one and the analyzer).
  void warmUp(size_t decoders = 1);
  // Starts decoding `audio` as it arrives, until it is finished.
  std::shared_ptr<DecodingSession> decode(std::shared_ptr<AudioBufferStream> audio, DecodingOptions options,
                                          DecodingCallbacks callbacks);

  // How many decoders exist, pooled or in use.
  size_t decoderCount() const { return pool_->decoderCount(); }
  const std::shared_ptr<SerialQueue>& queue() const { return queue_; }

 private:
  PocketsphinxEngine(std::shared_ptr<DecoderPool> pool, std::shared_ptr<SerialQueue> queue,
                     std::shared_ptr<SerialQueue> backgroundQueue)
      : pool_(std::move(pool)), queue_(std::move(queue)), backgroundQueue_(std::move(backgroundQueue)) {}

  std::shared_ptr<DecoderPool> pool_;
  std::shared_ptr<SerialQueue> queue_;
  std::shared_ptr<SerialQueue> backgroundQueue_;
  // The most decoders a warm-up was asked for so far.
  std::atomic<size_t> warmUpRequested_{0};
};

}  // namespace vk::linux_backend
