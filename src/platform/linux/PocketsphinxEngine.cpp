/*
 * Turns a stream of audio buffers into recognised words: jobs on a serial queue take whatever has
 * piled up, convert it to 16 kHz mono 16-bit samples, feed a speech decoder and report partial and
 * final readings through callbacks. Sessions borrow decoders from a pool shared by a foreground
 * and a background queue. The pool lets a model serve one queue at a time, since decoders of one
 * model share state that is not made for two threads. A decoder is acquired, given its vocabulary,
 * begun, fed, and finished or abandoned, in that order. Decoders load outside the pool's mutex,
 * which guards the bookkeeping.
 */
#include "platform/linux/PocketsphinxEngine.h"

#include <samplerate.h>

#include <algorithm>

#include "platform/linux/FileLanguageModelBuilder.h"
#include "platform/linux/PulseFormats.h"
#include "platform/linux/SampleRateConverter.h"

namespace vk::linux_backend {

namespace {

constexpr const char* errorDomain = "pocketsphinx";

// Grows `out` and converts in place behind what it already holds, so successive buffers form one
// run of samples. libsamplerate scales -1...1 to the 16-bit range and clips what lies beyond.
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

// Drops the old converter and resampler before anything can throw and sets `format_` last. After a
// failure `format_` is therefore empty, and the next push tries again rather than feeding a
// half-made chain.
void DecoderAudioFeed::begin(const AudioFormat& format) {
  toMono_.reset();
  if (resampler_) resampler_ = src_delete(resampler_);
  format_.reset();
  if (!format.isValidPCM() || !(format.sampleRate > 0) || format.channelCount == 0)
    throw SystemError(errorDomain, 5, "audio in a format the decoder cannot take");
  const bool monoFloat = format.commonFormat == PCMCommonFormat::float32 && format.channelCount == 1;
  if (!monoFloat) {
    // Changes only the sample type and the channel count and keeps the rate; the resampler handles
    // the rate afterwards, on one channel.
    toMono_ = converters_->makeConverter(format, AudioFormat::float32(format.sampleRate, 1));
    if (!toMono_) throw SystemError(errorDomain, 5, "audio in a format the decoder cannot take");
  }
  // Output frames per input frame: 48 kHz audio gives 16000 / 48000, a third. At 16 kHz no
  // resampler is made and samples go straight to the 16-bit conversion.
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
  // When the format changes in mid-stream, the old resampler's tail must be flushed first, because
  // begin deletes the resampler along with the frames it still holds. On the first buffer there is
  // no resampler and the flush does nothing.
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

// The resampler holds back some frames until it learns that the input has ended. The reset
// afterwards lets it take a new run of audio.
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
  // Room for the expected output and some spare: 4800 frames at a third need about 1600 floats and
  // get 256 more. A flush has no input frames, so the spare is all it has for each round.
  std::vector<float> produced(static_cast<size_t>(static_cast<double>(frames) * ratio_) + 256);
  SRC_DATA data{};
  data.src_ratio = ratio_;
  data.end_of_input = last ? 1 : 0;
  size_t used = 0;
  for (;;) {
    // `samples` is null on a flush; the resampler still gets a valid address, with zero frames
    // behind it.
    data.data_in = samples ? samples + used : &nothing;
    data.input_frames = static_cast<long>(frames - used);
    data.data_out = produced.data();
    data.output_frames = static_cast<long>(produced.size());
    if (int error = src_process(resampler_, &data)) throw SystemError("libsamplerate", error, src_strerror(error));
    used += static_cast<size_t>(data.input_frames_used);
    appendAsInt16(produced.data(), static_cast<size_t>(data.output_frames_gen), out);
    // Ordinary input is done once all of it is used. The last call must go on until a round yields
    // nothing, since the tail may not fit into one round. The check below also stops a round that
    // neither used nor made anything, which would otherwise repeat forever.
    const bool drained = used >= frames && (!last || data.output_frames_gen == 0);
    if (drained || (data.input_frames_used == 0 && data.output_frames_gen == 0)) break;
  }
}

// MARK: pool

struct DecoderPool::Model {
  explicit Model(std::shared_ptr<SpeechDecoderFactory> factory) : factory(std::move(factory)) {}
  std::shared_ptr<SpeechDecoderFactory> factory;
  std::vector<std::unique_ptr<SpeechDecoder>> idle;
  // The queue it serves while `out` (decoders lent or being made) is not zero.
  const SerialQueue* user = nullptr;
  size_t out = 0;
  // A warm-up is loading decoders into it: it serves nobody meanwhile.
  bool warming = false;
};

namespace {
// The queue (and its pool) whose job this thread is running.
thread_local const DecoderPool* runningPool = nullptr;
thread_local const SerialQueue* runningQueue = nullptr;
}  // namespace

// The first model's factory is made at once and also kept as `first_`; acquire makes further ones
// only when no model can serve the asking queue.
DecoderPool::DecoderPool(DecoderFactoryMaker makeDecoders, std::shared_ptr<AudioConverterFactory> converters)
    : makeDecoders_(std::move(makeDecoders)), first_(makeDecoders_()), converters_(std::move(converters)) {
  models_.push_back(std::make_unique<Model>(first_));
}

DecoderPool::~DecoderPool() = default;

// Picks a model this queue may use: one it already works with, or one that nobody uses or warms
// up. A model with an idle decoder wins over an earlier one that would have to load; null means
// all are taken. The caller holds the mutex.
DecoderPool::Model* DecoderPool::usableModel(const SerialQueue* queue) const {
  Model* found = nullptr;
  for (const auto& model : models_) {
    if (model->user != queue && (model->out > 0 || model->warming)) continue;
    if (!model->idle.empty()) return model.get();
    if (!found) found = model.get();
  }
  return found;
}

DecoderPool::Model* DecoderPool::freeModel() const {
  for (const auto& model : models_)
    if (model->out == 0 && !model->warming) return model.get();
  return nullptr;
}

bool DecoderPool::isWarming() const {
  return std::any_of(models_.begin(), models_.end(), [](const auto& model) { return model->warming; });
}

// Undoes one `++out` of acquire, with the mutex held. The last decoder back clears the user, which
// opens the model to either queue.
void DecoderPool::giveBack(Model& model) {
  if (--model.out == 0) model.user = nullptr;
}

std::unique_ptr<SpeechDecoder> DecoderPool::acquire(const SerialQueue* queue) {
  std::unique_lock lock(mutex_);
  Model* model = usableModel(queue);
  // The warm-up loads on the other queue: a session that starts meanwhile
  // takes its decoder rather than loading one more (and a model more).
  while ((!model || model->idle.empty()) && isWarming()) {
    // The wait releases the mutex, so the models may have changed by the time it returns and the
    // choice is made afresh.
    warmed_.wait(lock);
    model = usableModel(queue);
  }
  if (!model) model = models_.emplace_back(std::make_unique<Model>(makeDecoders_())).get();
  model->user = queue;
  // Claimed before the mutex is let go for loading; otherwise the other queue could pick the same
  // model meanwhile. The pointer stays good even if `models_` grows, because the vector holds the
  // models through unique_ptr.
  ++model->out;
  if (!model->idle.empty()) {
    auto decoder = std::move(model->idle.back());
    model->idle.pop_back();
    lent_[decoder.get()] = model;
    return decoder;
  }
  // Loading takes seconds: the other queue may go on meanwhile.
  lock.unlock();
  std::unique_ptr<SpeechDecoder> decoder;
  try {
    decoder = model->factory->makeDecoder();
  } catch (...) {
    // The claim must be taken back when loading fails, or the model would stay bound to this queue
    // with nothing lent.
    lock.lock();
    giveBack(*model);
    throw;
  }
  lock.lock();
  ++made_;
  lent_[decoder.get()] = model;
  return decoder;
}

// Finds the model through the decoder's address. A decoder this pool did not lend is not kept but
// destroyed with the argument. The caller ends the utterance first, since the next borrower begins
// a new one.
void DecoderPool::release(std::unique_ptr<SpeechDecoder> decoder) {
  if (!decoder) return;
  std::lock_guard lock(mutex_);
  auto lent = lent_.find(decoder.get());
  if (lent == lent_.end()) return;
  Model& model = *lent->second;
  lent_.erase(lent);
  model.idle.push_back(std::move(decoder));
  giveBack(model);
}

void DecoderPool::warmUp(size_t count) {
  std::unique_lock lock(mutex_);
  Model* model = freeModel();
  if (!model || model->idle.size() >= count) return;
  model->warming = true;
  // Only the shortfall is loaded: a count of 2 with 1 idle loads 1.
  const size_t missing = count - model->idle.size();
  lock.unlock();
  std::vector<std::unique_ptr<SpeechDecoder>> loaded;
  try {
    while (loaded.size() < missing) loaded.push_back(model->factory->makeDecoder());
  } catch (const SystemError&) {
    // The first session reports it.
  }
  lock.lock();
  // Decoders loaded before a failure are kept. Waiters are woken after a failed load too, so that
  // they can go on and load for themselves.
  made_ += loaded.size();
  for (auto& decoder : loaded) model->idle.push_back(std::move(decoder));
  model->warming = false;
  warmed_.notify_all();
}

// Marks the thread as running this queue's job while `work` runs and then puts back the earlier
// marks, so a job run inside another leaves the outer one's marks intact. The session's destructor
// relies on this to know whether it may touch the decoder directly.
Job DecoderPool::job(const SerialQueue* queue, Job work) {
  return [this, queue, work = std::move(work)] {
    const DecoderPool* outerPool = runningPool;
    const SerialQueue* outerQueue = runningQueue;
    runningPool = this;
    runningQueue = queue;
    work();
    runningPool = outerPool;
    runningQueue = outerQueue;
  };
}

bool DecoderPool::isRunningJob(const SerialQueue* queue) const { return runningPool == this && runningQueue == queue; }

// MARK: session

DecodingSession::DecodingSession(std::shared_ptr<DecoderPool> pool, const std::shared_ptr<SerialQueue>& queue,
                                 std::shared_ptr<AudioBufferStream> audio, DecodingOptions options,
                                 DecodingCallbacks callbacks)
    : pool_(std::move(pool)),
      queue_(queue),
      queueID_(queue.get()),
      audio_(std::move(audio)),
      options_(std::move(options)),
      callbacks_(std::move(callbacks)),
      feed_(pool_->converters()) {}

DecodingSession::~DecodingSession() {
  if (!decoder_) return;
  audio_->setWakeHandler(nullptr);
  // Let go of at the end of one of its own jobs: nothing else runs on the
  // queue now, so the decoder goes back at once.
  if (pool_->isRunningJob(queueID_)) {
    decoder_->abandon();
    pool_->release(std::move(decoder_));
    return;
  }
  // Anywhere else the decoder goes back on its own queue; without the engine
  // (and its queue) there is no pool to go back to.
  auto queue = queue_.lock();
  if (!queue) return;
  // The shared_ptr around the unique_ptr keeps the lambda copyable, which a captured unique_ptr
  // would not.
  auto decoder = std::make_shared<std::unique_ptr<SpeechDecoder>>(std::move(decoder_));
  queue->async(pool_->job(queueID_, [pool = pool_, decoder] {
    (*decoder)->abandon();
    pool->release(std::move(*decoder));
  }));
}

// `decoded_` counts samples at 16 kHz, whatever rate the stream has: with 2 s appended and 24000
// samples decoded, 0.5 s is left.
double DecodingSession::undecodedSeconds() const {
  if (ended_) return 0;
  const double decoded = static_cast<double>(decoded_.load()) / DecoderAudioFeed::decoderSampleRate;
  return std::max(0.0, audio_->appendedSeconds() - decoded);
}

void DecodingSession::schedule() {
  // Many wakes make one job: while a pump is queued, further calls return here. The weak pointer
  // in the job lets a session go away before its turn comes.
  if (scheduled_.exchange(true)) return;
  auto queue = queue_.lock();
  if (!queue) return;
  std::weak_ptr<DecodingSession> weak = weak_from_this();
  queue->async(pool_->job(queueID_, [weak] {
    if (auto self = weak.lock()) self->pump();
  }));
}

// Runs in the first pump, on the decoding queue, because acquiring may load a model for seconds.
// Later pumps return at once with the decoder they have.
bool DecodingSession::ensureDecoder() {
  if (decoder_) return true;
  try {
    decoder_ = pool_->acquire(queueID_);
    std::vector<std::string> phrases = options_.hotWordPhrases;
    std::vector<WordPronunciation> words;
    // A model file that is missing or unreadable only costs the bias and the user's words.
    if (options_.phraseModel) {
      if (auto model = readPhraseCountFile(*options_.phraseModel)) {
        for (const auto& p : model->phrases) phrases.push_back(p.phrase);
        words = std::move(model->pronunciations);
      }
    }
    // Called even with no words: a pooled decoder may still carry those of the session before, and
    // this call replaces them.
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
  // Cleared before the audio is taken. A buffer appended after takeAll then queues another pump;
  // clearing it at the end could lose that wake.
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
    // A backlog of 4000 samples goes in as 1600, 1600 and 800. Checking for cancellation after
    // each step keeps a cancelled session from working through the rest.
    const size_t count = std::min(progressStepSamples, samples.size() - offset);
    decoder_->process(samples.data() + offset, count);
    decoded_ += count;
    if (cancelled_) return end();
  }
  if (cancelled_) return end();
  decodedBuffers_ += taken.size();
  if (finished) {
    DecodedUtterance utterance = decoder_->finish(options_.alternatives);
    // Ending before the callback means the decoder is already back in the pool when the final
    // result is handed over.
    end();
    if (callbacks_.onUpdate) callbacks_.onUpdate({std::move(utterance.words), std::move(utterance.alternatives), true});
    return;
  }
  samplesSincePartial_ += samples.size();
  if (!options_.partialResults || samplesSincePartial_ < PocketsphinxEngine::partialIntervalSamples) return;
  samplesSincePartial_ = 0;
  std::vector<DecodedWord> words = decoder_->partial();
  std::string text = spokenText(words);
  // The interval starts over even when nothing is reported, so silence or an unchanged text costs
  // one look per interval, not one per pump.
  if (text.empty() || text == lastPartial_) return;
  lastPartial_ = std::move(text);
  if (callbacks_.onUpdate) callbacks_.onUpdate({std::move(words), {}, false});
}

// May run more than once: after the first time `decoder_` is null and nothing is released twice.
// `ended_` makes pumps still queued return at once.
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

std::shared_ptr<PocketsphinxEngine> PocketsphinxEngine::create(DecoderFactoryMaker makeDecoders, QueueFactory& queues,
                                                               std::shared_ptr<AudioConverterFactory> converters,
                                                               const std::string& label) {
  // Both queues draw on this one pool. When they decode at the same time, the pool gives each a
  // model of its own.
  auto pool = std::make_shared<DecoderPool>(
      std::move(makeDecoders), converters ? std::move(converters) : std::make_shared<SampleRateConverterFactory>());
  return std::shared_ptr<PocketsphinxEngine>(new PocketsphinxEngine(
      std::move(pool), queues.makeSerialQueue(label), queues.makeBackgroundSerialQueue(label + ".background")));
}

void PocketsphinxEngine::warmUp(size_t decoders) {
  // Remembers the largest count asked for: after 2, a call for 1 queues nothing and a call for 3
  // queues a job. A failed exchange reloads `requested`, so the comparison is repeated against
  // what another thread has just stored.
  size_t requested = warmUpRequested_.load();
  do {
    if (requested >= decoders) return;
  } while (!warmUpRequested_.compare_exchange_weak(requested, decoders));
  queue_->async(pool_->job(queue_.get(), [pool = pool_, decoders] {
    if (pool->isAvailable()) pool->warmUp(decoders);
  }));
}

std::shared_ptr<DecodingSession> PocketsphinxEngine::decode(std::shared_ptr<AudioBufferStream> audio,
                                                            DecodingOptions options, DecodingCallbacks callbacks) {
  // Chosen before `options` is moved into the session.
  const auto& queue = options.background ? backgroundQueue_ : queue_;
  auto session = std::shared_ptr<DecodingSession>(
      new DecodingSession(pool_, queue, audio, std::move(options), std::move(callbacks)));
  std::weak_ptr<DecodingSession> weak = session;
  // The stream holds the session only weakly, so dropping the returned pointer ends it. The
  // handler is set before the first schedule: audio already in the stream is taken by that first
  // pump, and later audio wakes it.
  audio->setWakeHandler([weak] {
    if (auto self = weak.lock()) self->schedule();
  });
  session->schedule();
  return session;
}

}  // namespace vk::linux_backend
