/*
 * Maps tap formats to what the sound server can record and back, and converts one captured buffer
 * at a time when the two differ.
 */
#include "platform/linux/PulseFormats.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <pulse/def.h>

#include "platform/SystemError.h"

namespace vk::linux_backend {

// float64 is asked for as float32, since the server has no 64-bit float samples; the caller
// converts afterwards.
std::optional<pa_sample_spec> pulseSampleFormat(const AudioFormat& format) {
  pa_sample_spec sampleFormat{};
  switch (format.commonFormat) {
    case PCMCommonFormat::float32:
    case PCMCommonFormat::float64: sampleFormat.format = PA_SAMPLE_FLOAT32NE; break;
    case PCMCommonFormat::int16: sampleFormat.format = PA_SAMPLE_S16NE; break;
    case PCMCommonFormat::int32: sampleFormat.format = PA_SAMPLE_S32NE; break;
    case PCMCommonFormat::other: return std::nullopt;
  }
  // The range test is negated so that a rate that is not a number fails it too. The server takes
  // whole rates only, so 22050.5 is refused rather than rounded.
  if (!(format.sampleRate >= 1 && format.sampleRate <= PA_RATE_MAX) || format.sampleRate != std::floor(format.sampleRate))
    return std::nullopt;
  if (format.channelCount == 0 || format.channelCount > PA_CHANNELS_MAX) return std::nullopt;
  sampleFormat.rate = static_cast<uint32_t>(format.sampleRate);
  sampleFormat.channels = static_cast<uint8_t>(format.channelCount);
  if (!pa_sample_spec_valid(&sampleFormat)) return std::nullopt;
  return sampleFormat;
}

AudioFormat pulseWireFormat(const pa_sample_spec& sampleFormat) {
  PCMCommonFormat common = PCMCommonFormat::other;
  switch (sampleFormat.format) {
    case PA_SAMPLE_FLOAT32NE: common = PCMCommonFormat::float32; break;
    case PA_SAMPLE_S16NE: common = PCMCommonFormat::int16; break;
    case PA_SAMPLE_S32NE: common = PCMCommonFormat::int32; break;
    default: break;
  }
  return {common, static_cast<double>(sampleFormat.rate), sampleFormat.channels, true};
}

std::shared_ptr<PCMBuffer> convertBuffer(AudioConverter& converter, const PCMBuffer& buffer) {
  const AudioFormat& to = converter.outputFormat();
  // Rounded up so that the last partial frame has room: 512 frames from 44100 to 16000 Hz come to
  // about 185.8, so the output holds 186.
  const double frames = std::ceil(to.sampleRate / buffer.format().sampleRate * buffer.frameLength());
  auto output = PCMBuffer::make(to, static_cast<uint32_t>(std::clamp(frames, 1.0, static_cast<double>(UINT32_MAX))));
  if (!output) throw SystemError("PulseAudio", PA_ERR_INVALID, "cannot make a buffer for the converted audio");
  // The converter keeps the buffer only during the call.
  std::shared_ptr<const PCMBuffer> input(std::shared_ptr<const PCMBuffer>(), &buffer);
  bool handedOver = false;
  // The same converter serves buffer after buffer, and the callback below reports the end of the
  // stream for each, so it has to start afresh here.
  converter.reset();
  converter.convert(*output, [&](uint32_t, ConverterInputStatus& status) -> std::shared_ptr<const PCMBuffer> {
    status = handedOver ? ConverterInputStatus::endOfStream : ConverterInputStatus::haveData;
    if (handedOver) return nullptr;
    handedOver = true;
    return input;
  });
  return output;
}

}  // namespace vk::linux_backend
