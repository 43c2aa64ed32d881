/*
 * Builds and measures test audio: a tone in a chosen sample format, a recording cut into tap-sized
 * 16-bit buffers, and the way back from a buffer to plain doubles whose level rms() gives. Writing
 * and reading use the same index rule for interleaved and planar layouts, so a tone can be read
 * back channel by channel.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "platform/AudioBuffer.h"
#include "platform/sim/SimAudio.h"

namespace vk::testing {

// A buffer of a sine tone in the given format (every channel alike).
inline std::shared_ptr<PCMBuffer> tone(const AudioFormat& format, uint32_t frames, double frequency = 440,
                                       float amplitude = 0.5f) {
  auto buffer = PCMBuffer::make(format, frames);
  buffer->setFrameLength(frames);
  auto samples = sim::sineWave(frequency, amplitude, frames / format.sampleRate, format.sampleRate);
  // Forces the exact length, since the loops below index up to frames whatever the duration
  // rounded to.
  samples.resize(frames);
  for (uint32_t c = 0; c < format.channelCount; ++c) {
    for (uint32_t i = 0; i < frames; ++i) {
      size_t b = format.interleaved ? 0 : c;
      // Interleaved data lies in buffer 0: in stereo, frame 3 of channel 1 is at 3 * 2 + 1 = 7.
      size_t at = format.interleaved ? i * format.channelCount + c : i;
      switch (format.commonFormat) {
        case PCMCommonFormat::float32: buffer->floatChannelData(b)[at] = samples[i]; break;
        case PCMCommonFormat::float64: buffer->doubleChannelData(b)[at] = samples[i]; break;
        case PCMCommonFormat::int16: buffer->int16ChannelData(b)[at] = static_cast<int16_t>(samples[i] * 32767); break;
        // The factor is a double because a float would round it to 2147483648, which does not fit
        // for a sample of 1.0.
        case PCMCommonFormat::int32: buffer->int32ChannelData(b)[at] = static_cast<int32_t>(samples[i] * 2147483647.0); break;
        case PCMCommonFormat::other: break;
      }
    }
  }
  return buffer;
}

// One channel as doubles in [-1, 1].
inline std::vector<double> channel(const PCMBuffer& buffer, size_t c = 0) {
  const AudioFormat& f = buffer.format();
  size_t b = f.interleaved ? 0 : c;
  std::vector<double> out;
  for (uint32_t i = 0; i < buffer.frameLength(); ++i) {
    size_t at = f.interleaved ? static_cast<size_t>(i) * f.channelCount + c : i;
    switch (f.commonFormat) {
      case PCMCommonFormat::float32: out.push_back(buffer.floatChannelData(b)[at]); break;
      case PCMCommonFormat::float64: out.push_back(buffer.doubleChannelData(b)[at]); break;
      // Dividing by 32768 maps the lowest value to exactly -1. A 0.5 written by tone() is stored
      // as 16383 and returns as about 0.49997, so comparisons need a tolerance.
      case PCMCommonFormat::int16: out.push_back(buffer.int16ChannelData(b)[at] / 32768.0); break;
      case PCMCommonFormat::int32: out.push_back(buffer.int32ChannelData(b)[at] / 2147483648.0); break;
      case PCMCommonFormat::other: break;
    }
  }
  return out;
}

// A 16 kHz float recording cut into 512-frame 16-bit mono tap buffers, as the
// recogniser hands the analyzer its best format.
inline std::vector<std::shared_ptr<const PCMBuffer>> int16TapBuffers(const PCMBuffer& recording) {
  std::vector<std::shared_ptr<const PCMBuffer>> buffers;
  // Reads channel 0 as float and does not resample, so the recording must already be 16 kHz.
  const float* samples = recording.floatChannelData(0);
  for (uint32_t start = 0; start < recording.frameLength(); start += 512) {
    // The last buffer may be shorter: 1200 frames give 512, 512 and 176.
    const uint32_t frames = std::min<uint32_t>(512, recording.frameLength() - start);
    auto buffer = PCMBuffer::make(AudioFormat::int16(16000, 1), frames);
    buffer->setFrameLength(frames);
    for (uint32_t i = 0; i < frames; ++i)
      buffer->int16ChannelData(0)[i] = static_cast<int16_t>(std::clamp(samples[start + i], -1.0f, 1.0f) * 32767);
    buffers.push_back(buffer);
  }
  return buffers;
}

// The RMS of the samples, leaving out `skipEdges` at each end.
inline double rms(const std::vector<double>& samples, size_t skipEdges) {
  double sum = 0;
  size_t n = 0;
  // Adding skipEdges on the left avoids an unsigned underflow when the edges exceed the samples;
  // then nothing is summed and the result is 0.
  for (size_t i = skipEdges; i + skipEdges < samples.size(); ++i, ++n) sum += samples[i] * samples[i];
  return n ? std::sqrt(sum / static_cast<double>(n)) : 0;
}

}  // namespace vk::testing
