/*
 * Records from the sound server's default source and hands the sound to a tap block in buffers of
 * a fixed frame count. start looks up the source and has openStream create the stream; the loop
 * thread then calls readable, which passes each fragment to deliver, and deliverFull cuts the
 * collected bytes into buffers, converts them if needed and calls the block. Callers and the loop
 * thread share the stream, taps and pending bytes under the connection's lock. Steps that wait for
 * the server need that lock held exactly once.
 */
#include "platform/linux/PulseAudioEngine.h"

#include <cstring>
#include <stdexcept>

#include "platform/SystemError.h"
#include "platform/linux/SampleRateConverter.h"

namespace vk::linux_backend {

namespace {
constexpr const char* errorDomain = "PulseAudio";
}  // namespace

PulseAudioEngine::PulseAudioEngine(std::optional<std::string> server, std::shared_ptr<AudioConverterFactory> converters)
    : connection_(std::move(server), "Vantrel Kesto capture"),
      converters_(converters ? std::move(converters) : std::make_shared<SampleRateConverterFactory>()) {}

// connection_ is declared first and so destroyed last: its loop thread still runs while the other
// members go. Closing the stream here unsets the callbacks that would otherwise reach them.
PulseAudioEngine::~PulseAudioEngine() {
  PulseConnection::Locked lock(connection_);
  closeStream();
}

AudioFormat PulseAudioEngine::inputFormat(int) const {
  auto defaults = connection_.defaults();
  if (!defaults) return AudioFormat();
  auto source = connection_.deviceByName(AudioDirection::input, defaults->sourceName);
  if (!source) return AudioFormat();
  return AudioFormat::float32(source->sampleFormat.rate, source->sampleFormat.channels);
}

// A second tap on a bus throws before anything changes. Taps on buses other than 0 are stored but
// get no sound, since delivery looks up bus 0 alone.
void PulseAudioEngine::addTap(int bus, uint32_t bufferSize, const AudioFormat& format, AudioTapBlock block) {
  PulseConnection::Locked lock(connection_);
  if (taps_.count(bus)) throw std::logic_error("PulseAudioEngine: a tap is already installed on this bus");
  taps_[bus] = Tap{bufferSize, format, std::make_shared<const AudioTapBlock>(std::move(block))};
  // A running capture in another format starts over in the tap's.
  if (bus == 0 && stream_ && !(format == streamFormat_)) {
    closeStream();
    running_ = false;
    // The audio thread cannot wait for a new stream of its own loop.
    if (connection_.inLoopThread()) return;
    try {
      openStream(format);
    } catch (const SystemError&) {
      running_ = false;
    }
  }
}

void PulseAudioEngine::removeTap(int bus) {
  // The lock waits for a block running on the loop thread.
  PulseConnection::Locked lock(connection_);
  taps_.erase(bus);
  // Frames left over from this tap must not open the first buffer of the next one.
  if (bus == 0) pending_.clear();
}

void PulseAudioEngine::prepare() {
  PulseConnection::Locked lock(connection_);
  connection_.readyContext(nullptr);
}

// Connects first so that a failure can carry the server's reason, as the queries after it only
// return nothing. The lock is let go for them, so another thread may have started the capture
// meanwhile; the second check then returns instead of replacing that stream.
void PulseAudioEngine::start() {
  {
    PulseConnection::Locked lock(connection_);
    if (stream_ && running_) return;
    std::string why;
    if (!connection_.readyContext(&why)) throw SystemError(errorDomain, PA_ERR_CONNECTIONREFUSED, why);
  }
  // The queries take the lock themselves: a wait under a lock taken twice would never wake.
  auto defaults = connection_.defaults();
  auto source = defaults ? connection_.deviceByName(AudioDirection::input, defaults->sourceName) : std::nullopt;
  if (!source) throw SystemError(errorDomain, PA_ERR_NOENTITY, "no audio input device on the sound server");
  PulseConnection::Locked lock(connection_);
  if (stream_ && running_) return;
  closeStream();
  auto tap = taps_.find(0);
  openStream(tap != taps_.end() ? tap->second.format
                                : AudioFormat::float32(source->sampleFormat.rate, source->sampleFormat.channels));
}

// Needs the lock held once, since it waits. A failure after the stream was made closes it before
// throwing, so no half-open stream stays in stream_, and running_ turns true only at the end.
void PulseAudioEngine::openStream(const AudioFormat& format) {
  auto sampleFormat = pulseSampleFormat(format);
  if (!sampleFormat) throw SystemError(errorDomain, PA_ERR_NOTSUPPORTED, "the sound server cannot record in the tap's format");
  std::string why;
  pa_context* context = connection_.readyContext(&why);
  if (!context) throw SystemError(errorDomain, PA_ERR_CONNECTIONREFUSED, why);
  wireFormat_ = pulseWireFormat(*sampleFormat);
  streamFormat_ = format;
  converter_.reset();
  // A float64 tap, for example, is recorded as float32 and needs a converter.
  if (!(wireFormat_ == format)) {
    converter_ = converters_->makeConverter(wireFormat_, format);
    if (!converter_) throw SystemError(errorDomain, PA_ERR_NOTSUPPORTED, "no converter to the tap's format");
  }
  stream_ = pa_stream_new(context, "Dictation", &*sampleFormat, nullptr);
  if (!stream_) throw SystemError(errorDomain, pa_context_errno(context), "cannot create a capture stream");
  pa_stream_set_state_callback(stream_, &PulseAudioEngine::streamStateChanged, this);
  pa_stream_set_read_callback(stream_, &PulseAudioEngine::readable, this);
  auto tap = taps_.find(0);
  const uint32_t frames = tap != taps_.end() && tap->second.bufferSize > 0 ? tap->second.bufferSize : 512;
  pa_buffer_attr attributes;
  std::memset(&attributes, 0xff, sizeof attributes);  // the server's choice for everything but the fragment
  // One fragment holds one tap buffer: 512 frames of mono float32 at 4 bytes a frame ask for 2048
  // bytes.
  attributes.fragsize = static_cast<uint32_t>(frames * pa_frame_size(&*sampleFormat));
  if (pa_stream_connect_record(stream_, nullptr, &attributes, PA_STREAM_ADJUST_LATENCY) < 0) {
    const int error = pa_context_errno(context);
    closeStream();
    throw SystemError(errorDomain, error, "capture stream did not start: " + pulseErrorText(error));
  }
  // The key press waits here: a server that answers the context but never
  // readies the stream would hold it for libpulse's own 30 s.
  pa_stream* opening = stream_;
  // stream_ is compared first, so that the state of a stream that stop has already released is not
  // read.
  const bool settled = connection_.waitForAnswer(
      [&] { return stream_ != opening || pa_stream_get_state(opening) != PA_STREAM_CREATING; },
      PulseConnection::streamStartSeconds);
  // The lock was let go while waiting: a stop may have closed the stream meanwhile.
  if (stream_ != opening)
    throw SystemError(errorDomain, PA_ERR_KILLED, "capture stream did not start: stopped while starting");
  if (!settled) {
    closeStream();
    throw SystemError(errorDomain, PA_ERR_TIMEOUT,
                      "capture stream did not start: " + noAnswerText(PulseConnection::streamStartSeconds));
  }
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
    const int error = pa_context_errno(context);
    closeStream();
    throw SystemError(errorDomain, error, "capture stream did not start: " + pulseErrorText(error));
  }
  running_ = true;
}

// Without an open stream this only clears the leftovers, so callers need not check. running_ is
// left to them.
void PulseAudioEngine::closeStream() {
  pending_.clear();
  converter_.reset();
  if (!stream_) return;
  endStream(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

void PulseAudioEngine::stop() {
  PulseConnection::Locked lock(connection_);
  closeStream();
  running_ = false;
}

void PulseAudioEngine::reset() {
  PulseConnection::Locked lock(connection_);
  pending_.clear();
}

bool PulseAudioEngine::isRunning() const { return running_; }

// Creating and ready both count as good, so running_ falls only when the stream fails or ends. The
// signal wakes openStream, which waits for the stream to leave the creating state.
void PulseAudioEngine::streamStateChanged(pa_stream* stream, void* userdata) {
  auto* self = static_cast<PulseAudioEngine*>(userdata);
  if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) self->running_ = false;
  self->connection_.signal();
}

void PulseAudioEngine::readable(pa_stream* stream, size_t, void* userdata) {
  auto* self = static_cast<PulseAudioEngine*>(userdata);
  // A tap may stop the engine, which lets go of the stream: keep it alive here.
  pa_stream_ref(stream);
  while (self->stream_ == stream && pa_stream_readable_size(stream) > 0) {
    const void* data = nullptr;
    size_t bytes = 0;
    // A hole comes as null data with a length above 0 and goes on to deliver; a length of 0 means
    // there is nothing to read, and then nothing may be dropped either.
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
    self->deliver(static_cast<const std::byte*>(data), bytes);
    if (self->stream_ != stream) break;
    pa_stream_drop(stream);
  }
  pa_stream_unref(stream);
}

void PulseAudioEngine::deliver(const std::byte* data, size_t bytes) {
  if (!taps_.count(0)) return;
  const size_t start = pending_.size();
  pending_.resize(start + bytes);
  // No data is a hole in the recording: silence.
  if (data)
    std::memcpy(pending_.data() + start, data, bytes);
  else
    std::memset(pending_.data() + start, 0, bytes);
  deliverFull();
}

// Fragments need not match the tap's buffer size. With 512 frames of 4 bytes a buffer needs 2048
// bytes, so 5000 pending bytes give two calls and leave 904 for the next fragment. The tap is
// looked up again each round, because the block just called may have removed it.
void PulseAudioEngine::deliverFull() {
  const size_t frameBytes = wireFormat_.bytesPerFramePerBuffer();
  for (;;) {
    auto tap = taps_.find(0);
    if (tap == taps_.end() || tap->second.bufferSize == 0 || frameBytes == 0) return;
    const uint32_t frames = tap->second.bufferSize;
    const size_t need = frames * frameBytes;
    if (pending_.size() < need) return;
    auto wire = PCMBuffer::make(wireFormat_, frames);
    if (!wire) return;
    wire->setFrameLength(frames);
    std::memcpy(wire->bufferData(0), pending_.data(), need);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(need));
    std::shared_ptr<const PCMBuffer> buffer = wire;
    if (converter_) {
      try {
        buffer = convertBuffer(*converter_, *wire);
      } catch (const SystemError&) {
        continue;  // a buffer that cannot be converted is lost, not the capture
      }
    }
    // The block may remove its own tap: hold it while it runs.
    std::shared_ptr<const AudioTapBlock> block = tap->second.block;
    if (*block) (*block)(buffer);
  }
}

}  // namespace vk::linux_backend
