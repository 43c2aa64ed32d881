#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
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

// Makes a factory whose decoders share nothing with those of the factories it
// made before: each call a new one.
using DecoderFactoryMaker = std::function<std::shared_ptr<SpeechDecoderFactory>()>;

// The decoders of an engine and what makes them. Sessions and queued jobs hold
// this, never the engine: the engine owns the decoding queues, so it must not
// be let go of there.
//
// The decoders of one factory share its language model, which pocketsphinx
// writes while it decodes (the trie's caches, a set's word tables) and while it
// makes a decoder or adds a word: two threads in it at once crashed. So the
// decoders come in models (a factory and what it made), and a model serves one
// queue at a time: the queue that has a decoder of it out, or that is making
// one. A queue takes an idle decoder of a model it may use, and only when the
// other queue holds every model is another factory made, with a model of its
// own. A model whose decoders are all back may go to either queue.
class DecoderPool {
 public:
  DecoderPool(DecoderFactoryMaker makeDecoders, std::shared_ptr<AudioConverterFactory> converters);
  ~DecoderPool();

  bool isAvailable() const { return first_->isAvailable(); }
  size_t decoderCount() const { return made_; }
  const std::shared_ptr<AudioConverterFactory>& converters() const { return converters_; }
  // On `queue`: an idle decoder of a model `queue` may use, else a new one.
  // A warm-up under way is waited for rather than loading a decoder beside it.
  std::unique_ptr<SpeechDecoder> acquire(const SerialQueue* queue);
  void release(std::unique_ptr<SpeechDecoder> decoder);
  // Loads decoders into a model no queue is using until it has `count` idle
  // ones; nothing while both queues hold every model (they load their own).
  // A model that cannot be loaded is left for the first session to report.
  void warmUp(size_t count);
  // A job for `queue`; while it runs, `isRunningJob` holds for the queue on
  // its thread. The job knows the pool only by address, so it keeps nothing
  // alive.
  Job job(const SerialQueue* queue, Job work);
  bool isRunningJob(const SerialQueue* queue) const;

 private:
  struct Model;
  Model* usableModel(const SerialQueue* queue) const;
  Model* freeModel() const;
  bool isWarming() const;
  static void giveBack(Model& model);

  DecoderFactoryMaker makeDecoders_;
  std::shared_ptr<SpeechDecoderFactory> first_;
  std::shared_ptr<AudioConverterFactory> converters_;
  std::atomic<size_t> made_{0};
  mutable std::mutex mutex_;
  std::condition_variable warmed_;
  std::vector<std::unique_ptr<Model>> models_;
  // The model of each decoder that is out.
  std::map<const SpeechDecoder*, Model*> lent_;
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
  DecodingSession(std::shared_ptr<DecoderPool> pool, const std::shared_ptr<SerialQueue>& queue,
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
  const SerialQueue* queueID_;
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
// made only when every pooled decoder is busy. The two queues never decode
// with decoders of one model at once (DecoderPool). Streams that must be
// decoded side by side at the same priority need an engine each. Nothing
// queued holds the engine, so it always ends on the thread of its last owner.
class PocketsphinxEngine {
 public:
  // How much new audio, in decoder samples, asks for another partial result.
  static constexpr size_t partialIntervalSamples = 4000;
  static constexpr const char* queueLabel = "com.vantrelkesto.VantrelKesto.pocketsphinx";

  // `makeDecoders` is asked for one factory now and for another only when
  // both queues decode at once.
  static std::shared_ptr<PocketsphinxEngine> create(DecoderFactoryMaker makeDecoders, QueueFactory& queues,
                                                    std::shared_ptr<AudioConverterFactory> converters = nullptr,
                                                    const std::string& label = queueLabel);

  bool isAvailable() const { return pool_->isAvailable(); }
  // Loads `decoders` decoders in the background, so the first session need
  // not wait: one for a recogniser of its own, two when a session runs two
  // recognisers at once (the classic one and the analyzer). They go to the
  // queue whose session asks first: at the key press nobody knows yet
  // whether the classic recogniser will give way.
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
