/*
 * Plays short sounds as PulseAudio streams, each with its own Playback record. A buffer or a
 * decoded file becomes interleaved float samples, startPlayback opens a stream for them, writable
 * feeds it on the loop thread, and drained ends it and runs the completion. endPlayback and
 * stateChanged are the early ends, which drop the completion. These ends mark a record finished;
 * collectFinished erases it later, under the connection's lock that also guards player_ and
 * playbacks_. play needs a successful start first, while system sounds do not look at running_.
 */
#include "platform/linux/PulseSoundOutput.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/SystemError.h"
#include "platform/linux/PulseFormats.h"
#include "platform/linux/SampleRateConverter.h"

namespace vk::linux_backend {

namespace {
constexpr const char* errorDomain = "PulseAudio";
// The system's one-shot sounds are short; a longer file is refused rather than
// decoded whole into memory.
constexpr double longestSystemSoundSeconds = 30;
}  // namespace

std::vector<float> interleavedSamples(const PCMBuffer& buffer, float volume, AudioConverterFactory& converters) {
  const AudioFormat& from = buffer.format();
  const AudioFormat wire = AudioFormat::float32(from.sampleRate, from.channelCount, true);
  std::shared_ptr<const PCMBuffer> interleaved;
  if (from == wire) {
    // An owner-less shared pointer: it points at the caller's buffer without counting or deleting
    // it. That holds because the reference outlives this function, and it spares a copy.
    interleaved = std::shared_ptr<const PCMBuffer>(std::shared_ptr<const PCMBuffer>(), &buffer);
  } else {
    auto converter = converters.makeConverter(from, wire);
    if (!converter) throw SystemError(errorDomain, PA_ERR_NOTSUPPORTED, "cannot play a buffer in this format");
    interleaved = convertBuffer(*converter, buffer);
  }
  const float* data = interleaved->floatChannelData(0);
  // Samples, not frames: 480 stereo frames give 960 floats, all read from channel pointer 0
  // because the layout is interleaved.
  const size_t count = static_cast<size_t>(interleaved->frameLength()) * wire.channelCount;
  // The comparison is false for not-a-number, which so becomes 0; std::min alone would let it
  // through to the samples. A volume of 1.5 becomes 1.
  const float gain = volume > 0 ? std::min(volume, 1.0f) : 0.0f;
  std::vector<float> samples(count);
  for (size_t i = 0; i < count; ++i) samples[i] = data[i] * gain;
  return samples;
}

DecodedSound decodeSoundFile(const std::filesystem::path& file) {
  SF_INFO info{};
  SNDFILE* sound = sf_open(file.c_str(), SFM_READ, &info);
  // There is no handle after a failed open, so the null argument asks libsndfile for the error of
  // that open.
  if (!sound) throw SystemError("libsndfile", sf_error(nullptr), file.filename().string() + ": " + sf_strerror(nullptr));
  auto close = [&] { sf_close(sound); };
  // Checked before the resize below, so the header's numbers cannot ask for a huge or negative
  // size. At 44100 Hz the limit is 1323000 frames; a file of exactly 30 seconds still passes.
  if (info.channels <= 0 || info.channels > static_cast<int>(PA_CHANNELS_MAX) || info.samplerate <= 0 || info.frames < 0 ||
      static_cast<double>(info.frames) > longestSystemSoundSeconds * info.samplerate) {
    close();
    throw SystemError("libsndfile", SF_ERR_UNSUPPORTED_ENCODING, file.filename().string() + ": not a short sound");
  }
  DecodedSound decoded;
  decoded.sampleRate = static_cast<uint32_t>(info.samplerate);
  decoded.channels = static_cast<uint32_t>(info.channels);
  decoded.samples.resize(static_cast<size_t>(info.frames) * decoded.channels);
  const sf_count_t read = sf_readf_float(sound, decoded.samples.data(), info.frames);
  close();
  // A file cut short yields fewer frames than its header promised; the unread tail is dropped
  // rather than played as silence.
  decoded.samples.resize(static_cast<size_t>(std::max<sf_count_t>(read, 0)) * decoded.channels);
  return decoded;
}

// One stream on its way through the server, from the first write to the drain.
struct PulseSoundOutput::Playback {
  // The callbacks are static, so this is their way back to player_.
  PulseSoundOutput* owner = nullptr;
  pa_stream* stream = nullptr;
  pa_operation* drain = nullptr;
  std::vector<float> samples;
  // Counts bytes, not samples, and stops at samples.size() * sizeof(float).
  size_t writtenBytes = 0;
  Completion completion;
  // Set once the stream has ended, for whatever reason; collectFinished leaves records without it
  // alone.
  bool finished = false;
};

PulseSoundOutput::PulseSoundOutput(std::optional<std::string> server, std::shared_ptr<AudioConverterFactory> converters)
    : connection_(std::move(server), "Vantrel Kesto sounds"),
      converters_(converters ? std::move(converters) : std::make_shared<SampleRateConverterFactory>()) {
  // Without its server the output has stopped; the next start connects again.
  connection_.setOnLost([this] { running_ = false; });
}

PulseSoundOutput::~PulseSoundOutput() {
  PulseConnection::Locked lock(connection_);
  // The handler captures this, so it goes before the members do.
  connection_.setOnLost(nullptr);
  for (auto& playback : playbacks_) endPlayback(playback.get());
  collectFinished();
}

AudioFormat PulseSoundOutput::outputFormat() const {
  auto defaults = connection_.defaults();
  auto sink = defaults ? connection_.deviceByName(AudioDirection::output, defaults->sinkName) : std::nullopt;
  if (!sink) return AudioFormat::float32(48000, 2);
  return AudioFormat::float32(sink->sampleFormat.rate, sink->sampleFormat.channels);
}

bool PulseSoundOutput::isRunning() const { return running_; }

void PulseSoundOutput::start() {
  {
    // The server is checked before the sink, so the two failures give different errors. running_
    // is set after both checks; a throw leaves it as it was.
    PulseConnection::Locked lock(connection_);
    std::string why;
    if (!connection_.readyContext(&why)) throw SystemError(errorDomain, PA_ERR_CONNECTIONREFUSED, why);
  }
  auto defaults = connection_.defaults();
  if (!defaults || !connection_.deviceByName(AudioDirection::output, defaults->sinkName))
    throw SystemError(errorDomain, PA_ERR_NOENTITY, "no audio output device on the sound server");
  running_ = true;
}

// Ends the player stream; system sounds already started play on to their end.
void PulseSoundOutput::stop() {
  stopPlayer();
  running_ = false;
}

void PulseSoundOutput::stopPlayer() {
  PulseConnection::Locked lock(connection_);
  if (player_) endPlayback(player_);
  player_ = nullptr;
  // On the loop thread this may be running inside a stream's own callback, such as a completion
  // that calls play again. The finished record then stays until a later collection instead of
  // being freed under that callback.
  if (!connection_.inLoopThread()) collectFinished();
}

bool PulseSoundOutput::isPlaying() const {
  PulseConnection::Locked lock(connection_);
  return player_ && !player_->finished;
}

void PulseSoundOutput::play(std::shared_ptr<const PCMBuffer> buffer, float volume, Completion completion) {
  // The previous cue ends even when the new one cannot play, and its completion is dropped.
  stopPlayer();
  if (!buffer || !running_) return;
  std::vector<float> samples;
  try {
    // Converted before the lock is taken, so the work does not hold up the loop thread.
    samples = interleavedSamples(*buffer, volume, *converters_);
  } catch (const SystemError&) {
    return;
  }
  const AudioFormat& format = buffer->format();
  PulseConnection::Locked lock(connection_);
  // Null when no stream could be started; isPlaying is then false and the completion is discarded
  // without being called.
  player_ = startPlayback(std::move(samples), static_cast<uint32_t>(format.sampleRate), format.channelCount,
                          std::move(completion));
}

void PulseSoundOutput::playSystemSound(const std::filesystem::path& file, float volume) {
  DecodedSound sound;
  try {
    sound = decodeSoundFile(file);
  } catch (const SystemError&) {
    return;  // like the system's sound service, a file it cannot play is silence
  }
  const float gain = volume > 0 ? std::min(volume, 1.0f) : 0.0f;
  for (float& sample : sound.samples) sample *= gain;
  PulseConnection::Locked lock(connection_);
  collectFinished();
  // The result is not kept in player_, so sounds may overlap and stopPlayer does not cut them.
  startPlayback(std::move(sound.samples), sound.sampleRate, sound.channels, nullptr);
}

PulseSoundOutput::Playback* PulseSoundOutput::startPlayback(std::vector<float> samples, uint32_t rate,
                                                            uint32_t channels, Completion completion) {
  pa_context* context = connection_.readyContext(nullptr);
  auto sampleFormat = pulseSampleFormat(AudioFormat::float32(rate, channels, true));
  if (!context || !sampleFormat) return nullptr;
  auto playback = std::make_unique<Playback>();
  playback->owner = this;
  playback->samples = std::move(samples);
  playback->completion = std::move(completion);
  playback->stream = pa_stream_new(context, "Sound", &*sampleFormat, nullptr);
  if (!playback->stream) return nullptr;
  // The callbacks keep this raw pointer. Moving the unique_ptr into playbacks_, or growing that
  // vector, leaves the record at the same address.
  pa_stream_set_write_callback(playback->stream, &PulseSoundOutput::writable, playback.get());
  pa_stream_set_state_callback(playback->stream, &PulseSoundOutput::stateChanged, playback.get());
  // A short target keeps a cue from waiting behind a long server buffer.
  pa_buffer_attr attributes;
  // All bits set makes each field the largest uint32_t, which PulseAudio takes as "choose a
  // default"; just the target length is then given.
  std::memset(&attributes, 0xff, sizeof attributes);
  // 50 ms at 48 kHz stereo is 48000 * 8 bytes * 0.05 = 19200 bytes.
  attributes.tlength = static_cast<uint32_t>(pa_usec_to_bytes(50 * PA_USEC_PER_MSEC, &*sampleFormat));
  if (pa_stream_connect_playback(playback->stream, nullptr, &attributes, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) <
      0) {
    // The record is freed on return, so the stream must forget its address first.
    pa_stream_set_write_callback(playback->stream, nullptr, nullptr);
    pa_stream_set_state_callback(playback->stream, nullptr, nullptr);
    pa_stream_unref(playback->stream);
    return nullptr;
  }
  playbacks_.push_back(std::move(playback));
  return playbacks_.back().get();
}

void PulseSoundOutput::endPlayback(Playback* playback) {
  playback->completion = nullptr;
  if (playback->drain) {
    // Cancelling a drain still under way keeps drained from being called for this record.
    if (pa_operation_get_state(playback->drain) == PA_OPERATION_RUNNING) pa_operation_cancel(playback->drain);
    pa_operation_unref(playback->drain);
    // Cleared so that collectFinished does not release the same reference again.
    playback->drain = nullptr;
  }
  // A finished stream has ended and let go of its callbacks already.
  if (playback->stream && !playback->finished) endStream(playback->stream);
  playback->finished = true;
}

void PulseSoundOutput::collectFinished() {
  // The predicate also releases what the record holds; std::remove_if calls it once per element,
  // so each reference is dropped once.
  auto done = std::remove_if(playbacks_.begin(), playbacks_.end(), [](const std::unique_ptr<Playback>& p) {
    if (!p->finished) return false;
    if (p->drain) pa_operation_unref(p->drain);
    if (p->stream) pa_stream_unref(p->stream);
    return true;
  });
  playbacks_.erase(done, playbacks_.end());
}

void PulseSoundOutput::writable(pa_stream* stream, size_t bytes, void* userdata) {
  auto* playback = static_cast<Playback*>(userdata);
  const size_t total = playback->samples.size() * sizeof(float);
  // A second ahead of what the server asks for: the sound starts as soon as
  // with the short target, and a slow moment of ours does not cut a gap into it.
  const size_t ahead = pa_usec_to_bytes(PA_USEC_PER_SEC, pa_stream_get_sample_spec(stream));
  // At 48 kHz stereo a second is 384000 bytes: a 0.2 second sound (76800 bytes) goes out in one
  // write, a 3 second one (1152000) takes several calls unless the server asks for more. The
  // second operand stops at the end of the samples.
  const size_t count = std::min(std::max(bytes, ahead), total - playback->writtenBytes);
  if (count > 0) {
    const auto* data = reinterpret_cast<const uint8_t*>(playback->samples.data()) + playback->writtenBytes;
    // With no free callback the library copies the data. A failed write does not advance the
    // count, so the next call offers the same bytes.
    if (pa_stream_write(stream, data, count, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
    playback->writtenBytes += count;
  }
  // An empty sound gets here at once and simply drains. The server may ask for more after the last
  // byte; the check on drain keeps that from requesting a second one.
  if (playback->writtenBytes == total && !playback->drain)
    playback->drain = pa_stream_drain(stream, &PulseSoundOutput::drained, playback);
}

// A stream the server ends (it went away, the sink vanished) has not played
// to its end: no completion, but it no longer plays.
void PulseSoundOutput::stateChanged(pa_stream* stream, void* userdata) {
  auto* playback = static_cast<Playback*>(userdata);
  // Streams still connecting or ready count as good; failed and terminated ones go on.
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) || playback->finished) return;
  pa_stream_set_write_callback(stream, nullptr, nullptr);
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  playback->completion = nullptr;
  playback->finished = true;
  // A newer cue may have taken the place already, and it must stay.
  if (playback->owner->player_ == playback) playback->owner->player_ = nullptr;
}

void PulseSoundOutput::drained(pa_stream* stream, int, void* userdata) {
  auto* playback = static_cast<Playback*>(userdata);
  // Moved out and called last: it may call play or stopPlayer, and by then this record is finished
  // and no longer the player. Nothing after the call touches the record.
  Completion completion = std::move(playback->completion);
  playback->completion = nullptr;
  pa_stream_set_write_callback(stream, nullptr, nullptr);
  // Cleared before the disconnect, whose state change would otherwise reach stateChanged.
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_disconnect(stream);
  playback->finished = true;
  if (playback->owner->player_ == playback) playback->owner->player_ = nullptr;
  if (completion) completion();
}

}  // namespace vk::linux_backend
