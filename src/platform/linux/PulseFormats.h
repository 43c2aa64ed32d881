#pragma once

#include <pulse/sample.h>

#include <memory>
#include <optional>

#include "platform/AudioBuffer.h"
#include "platform/AudioConverter.h"

namespace vk::linux_backend {

// How the server is asked to record or play a format: 32-bit float for both
// float formats, the integer formats as they are, native byte order, the
// format's rate and channels. None for a format the server cannot carry.
std::optional<pa_sample_spec> pulseSampleFormat(const AudioFormat& format);
// The interleaved format the server sends or takes in that sample format.
AudioFormat pulseWireFormat(const pa_sample_spec& sampleFormat);

// The whole of `buffer` converted by `converter`, whose input format must be
// the buffer's; for format, layout and channel changes at one rate, where the
// output has exactly the input's frames. Throws SystemError.
std::shared_ptr<PCMBuffer> convertBuffer(AudioConverter& converter, const PCMBuffer& buffer);

}  // namespace vk::linux_backend
