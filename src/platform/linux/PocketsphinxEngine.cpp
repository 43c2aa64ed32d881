#include "platform/linux/PocketsphinxEngine.h"

#include <samplerate.h>

#include <algorithm>

#include "platform/linux/FileLanguageModelBuilder.h"
#include "platform/linux/PulseFormats.h"
#include "platform/linux/SampleRateConverter.h"

namespace vk::linux_backend {

namespace {

constexpr const char* errorDomain = "pocketsphinx";

void appendAsInt16(const float* samples, size_t count, std::vector<int16_t>& out) {
  if (count == 0) return;
  const size_t start = out.size();
  out.resize(start + count);
  src_float_to_short_array(samples, out.data() + start, static_cast<int>(count));
}

std::string spokenText(const std::vector<DecodedWord>& words) {
  std::string text;
  for (const auto& w : words) {
    if (!text.empty()) text += ' ';
    text += w.text;
  }
  return text;
}

}  // namespace

// MARK: audio feed

DecoderAudioFeed::DecoderAudioFeed(std::shared_ptr<AudioConverterFactory> converters)
    : converters_(converters ? std::move(converters) : std::make_shared<SampleRateConverterFactory>()) {}

DecoderAudioFeed::~DecoderAudioFeed() {
  if (resampler_) src_delete(resampler_);
}

void DecoderAudioFeed::begin(const AudioFormat& format) {
  toMono_.reset();
  if (resampler_) resampler_ = src_delete(resampler_);
  format_.reset();
  if (!format.isValidPCM() || !(format.sampleRate > 0) || format.channelCount == 0)
    throw SystemError(errorDomain, 5, "audio in a format the decoder cannot take");
  const bool monoFloat = format.commonFormat == PCMCommonFormat::float32 && format.channelCount == 1;
  if (!monoFloat) {
    toMono_ = converters_->makeConverter(format, AudioFormat::float32(format.sampleRate, 1));
    if (!toMono_) throw SystemError(errorDomain, 5, "audio in a format the decoder cannot take");
  }
  ratio_ = decoderSampleRate / format.sampleRate;
  if (format.sampleRate != decoderSampleRate) {
    if (!src_is_valid_ratio(ratio_)) throw SystemError(errorDomain, 5, "audio at a rate the decoder cannot take");
    int error = 0;
    resampler_ = src_new(SRC_SINC_FASTEST, 1, &error);
    if (!resampler_) throw SystemError("libsamplerate", error, src_strerror(error));
  }
  format_ = format;
}

void DecoderAudioFeed::push(const PCMBuffer& buffer, std::vector<int16_t>& out) {
  if (!format_ || !(*format_ == buffer.format())) {
    flush(out);
    begin(buffer.format());
  }
  if (buffer.frameLength() == 0) return;
  if (!toMono_) {
    resample(buffer.floatChannelData(0), buffer.frameLength(), false, out);
    return;
  }
  auto mono = convertBuffer(*toMono_, buffer);
  resample(mono->floatChannelData(0), mono->frameLength(), false, out);
}

void DecoderAudioFeed::flush(std::vector<int16_t>& out) {
  if (!resampler_) return;
  resample(nullptr, 0, true, out);
  src_reset(resampler_);
}

void DecoderAudioFeed::resample(const float* samples, size_t frames, bool last, std::vector<int16_t>& out) {
  if (!resampler_) {
    appendAsInt16(samples, frames, out);
    return;
  }
  const float nothing = 0;
  std::vector<float> produced(static_cast<size_t>(static_cast<double>(frames) * ratio_) + 256);
  SRC_DATA data{};
  data.src_ratio = ratio_;
  data.end_of_input = last ? 1 : 0;
  size_t used = 0;
  for (;;) {
    data.data_in = samples ? samples + used : &nothing;
    data.input_frames = static_cast<long>(frames - used);
    data.data_out = produced.data();
    data.output_frames = static_cast<long>(produced.size());
    if (int error = src_process(resampler_, &data)) throw SystemError("libsamplerate", error, src_strerror(error));
    used += static_cast<size_t>(data.input_frames_used);
    appendAsInt16(produced.data(), static_cast<size_t>(data.output_frames_gen), out);
    const bool drained = used >= frames && (!last || data.output_frames_gen == 0);
    if (drained || (data.input_frames_used == 0 && data.output_frames_gen == 0)) break;
  }
}

// MARK: pool

namespace {
// The pool whose job this thread is running.
thread_local const DecoderPool* runningPool = nullptr;
}  // namespace

std::unique_ptr<SpeechDecoder> DecoderPool::acquire() {
  {
    std::lock_guard lock(idleMutex_);
    if (!idle_.empty()) {
      auto decoder = std::move(idle_.back());
      idle_.pop_back();
      return decoder;
    }
  }
  // Loading takes seconds: the other queue may give a decoder back meanwhile.
  // The factory makes one at a time.
  std::lock_guard making(makeMutex_);
  auto decoder = decoders_->makeDecoder();
  ++made_;
  return decoder;
}

void DecoderPool::release(std::unique_ptr<SpeechDecoder> decoder) {
  if (!decoder) return;
  std::lock_guard lock(idleMutex_);
  idle_.push_back(std::move(decoder));
}

Job DecoderPool::job(Job work) {
  return [this, work = std::move(work)] {
    const DecoderPool* outer = runningPool;
    runningPool = this;
    work();
    runningPool = outer;
  };
}

bool DecoderPool::isRunningJob() const { return runningPool == this; }

// MARK: session

DecodingSession::DecodingSession(std::shared_ptr<DecoderPool> pool, std::weak_ptr<SerialQueue> queue,
                                 std::shared_ptr<AudioBufferStream> audio, DecodingOptions options,
                                 DecodingCallbacks callbacks)
    : pool_(std::move(pool)),
      queue_(std::move(queue)),
      audio_(std::move(audio)),
      options_(std::move(options)),
      callbacks_(std::move(callbacks)),
      feed_(pool_->converters()) {}

DecodingSession::~DecodingSession() {
  if (!decoder_) return;
  audio_->setWakeHandler(nullptr);
  // Let go of at the end of one of its own jobs: nothing else runs on the
  // queue now, so the decoder goes back at once.
  if (pool_->isRunningJob()) {
    decoder_->abandon();
    pool_->release(std::move(decoder_));
    return;
  }
  // Anywhere else the decoder goes back on its own queue; without the engine
  // (and its queue) there is no pool to go back to.
  auto queue = queue_.lock();
  if (!queue) return;
  auto decoder = std::make_shared<std::unique_ptr<SpeechDecoder>>(std::move(decoder_));
  queue->async(pool_->job([pool = pool_, decoder] {
    (*decoder)->abandon();
    pool->release(std::move(*decoder));
  }));
}

double DecodingSession::undecodedSeconds() const {
  if (ended_) return 0;
  const double decoded = static_cast<double>(decoded_.load()) / DecoderAudioFeed::decoderSampleRate;
  return std::max(0.0, audio_->appendedSeconds() - decoded);
}

void DecodingSession::schedule() {
  if (scheduled_.exchange(true)) return;
  auto queue = queue_.lock();
  if (!queue) return;
  std::weak_ptr<DecodingSession> weak = weak_from_this();
  queue->async(pool_->job([weak] {
    if (auto self = weak.lock()) self->pump();
  }));
}

bool DecodingSession::ensureDecoder() {
  if (decoder_) return true;
  try {
    decoder_ = pool_->acquire();
    std::vector<std::string> phrases = options_.hotWordPhrases;
    std::vector<WordPronunciation> words;
    // A model file that is missing or unreadable only costs the bias and the user's words.
    if (options_.phraseModel) {
      if (auto model = readPhraseCountFile(*options_.phraseModel)) {
        for (const auto& p : model->phrases) phrases.push_back(p.phrase);
        words = std::move(model->pronunciations);
      }
    }
    decoder_->useVocabulary(words);
    decoder_->begin(hotWordCandidates(phrases));
  } catch (const SystemError& error) {
    fail(error);
    return false;
  }
  preparing_ = false;
  return true;
}

namespace {
// How much audio (0.1 s) the decoder takes at a time, so its progress shows while it works.
constexpr size_t progressStepSamples = 1600;
}  // namespace

void DecodingSession::pump() {
  scheduled_ = false;
  if (ended_) return;
  if (cancelled_) return end();
  if (!ensureDecoder()) return;
  // Finished first: whatever was appended before the finish is taken below.
  const bool finished = audio_->isFinished();
  std::vector<int16_t> samples;
  const auto taken = audio_->takeAll();
  try {
    for (const auto& buffer : taken) feed_.push(*buffer, samples);
    if (finished) feed_.flush(samples);
  } catch (const SystemError& error) {
    return fail(error);
  }
  // Counted as the decoder works through a backlog, not only once it is
  // through: a decoder far behind is seen decoding, not stalled.
  for (size_t offset = 0; offset < samples.size(); offset += progressStepSamples) {
    const size_t count = std::min(progressStepSamples, samples.size() - offset);
    decoder_->process(samples.data() + offset, count);
    decoded_ += count;
    if (cancelled_) return end();
  }
  if (cancelled_) return end();
  decodedBuffers_ += taken.size();
  if (finished) {
    DecodedUtterance utterance = decoder_->finish(options_.alternatives);
    end();
    if (callbacks_.onUpdate) callbacks_.onUpdate({std::move(utterance.words), std::move(utterance.alternatives), true});
    return;
  }
  samplesSincePartial_ += samples.size();
  if (!options_.partialResults || samplesSincePartial_ < PocketsphinxEngine::partialIntervalSamples) return;
  samplesSincePartial_ = 0;
  std::vector<DecodedWord> words = decoder_->partial();
  std::string text = spokenText(words);
  if (text.empty() || text == lastPartial_) return;
  lastPartial_ = std::move(text);
  if (callbacks_.onUpdate) callbacks_.onUpdate({std::move(words), {}, false});
}

void DecodingSession::end() {
  ended_ = true;
  preparing_ = false;
  audio_->setWakeHandler(nullptr);
  if (!decoder_) return;
  decoder_->abandon();
  pool_->release(std::move(decoder_));
}

void DecodingSession::fail(const SystemError& error) {
  end();
  if (callbacks_.onError) callbacks_.onError(error);
}

// MARK: engine

std::shared_ptr<PocketsphinxEngine> PocketsphinxEngine::create(std::shared_ptr<SpeechDecoderFactory> decoders,
                                                               QueueFactory& queues,
                                                               std::shared_ptr<AudioConverterFactory> converters,
                                                               const std::string& label) {
  auto pool = std::make_shared<DecoderPool>(
      std::move(decoders), converters ? std::move(converters) : std::make_shared<SampleRateConverterFactory>());
  return std::shared_ptr<PocketsphinxEngine>(new PocketsphinxEngine(
      std::move(pool), queues.makeSerialQueue(label), queues.makeBackgroundSerialQueue(label + ".background")));
}

void PocketsphinxEngine::warmUp(size_t decoders) {
  size_t requested = warmUpRequested_.load();
  do {
    if (requested >= decoders) return;
  } while (!warmUpRequested_.compare_exchange_weak(requested, decoders));
  queue_->async(pool_->job([pool = pool_, decoders] {
    if (!pool->isAvailable()) return;
    std::vector<std::unique_ptr<SpeechDecoder>> loaded;
    try {
      // Taking them all at once makes the pool load the ones it lacks.
      while (loaded.size() < decoders) loaded.push_back(pool->acquire());
    } catch (const SystemError&) {
      // The first session reports it.
    }
    for (auto& decoder : loaded) pool->release(std::move(decoder));
  }));
}

std::shared_ptr<DecodingSession> PocketsphinxEngine::decode(std::shared_ptr<AudioBufferStream> audio,
                                                            DecodingOptions options, DecodingCallbacks callbacks) {
  const auto& queue = options.background ? backgroundQueue_ : queue_;
  auto session = std::shared_ptr<DecodingSession>(
      new DecodingSession(pool_, queue, audio, std::move(options), std::move(callbacks)));
  std::weak_ptr<DecodingSession> weak = session;
  audio->setWakeHandler([weak] {
    if (auto self = weak.lock()) self->schedule();
  });
  session->schedule();
  return session;
}

}  // namespace vk::linux_backend
