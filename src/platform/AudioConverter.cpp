/*
 * Drains a converter's input routine into one vector of interleaved floats, already mapped to the
 * output's channel count but still at the input's sample rate.
 */
#include "platform/AudioConverter.h"

#include "platform/SystemError.h"

namespace vk {

std::vector<float> AudioConverter::takeInput(uint32_t framesWanted, const InputBlock& input,
                                             const char* errorDomain, bool* ended) const {
  std::vector<float> in;
  for (;;) {
    ConverterInputStatus status = ConverterInputStatus::endOfStream;
    auto buffer = input(framesWanted, status);
    // Overwritten on each pass, so the caller sees the status that stopped the loop.
    if (ended) *ended = status == ConverterInputStatus::endOfStream;
    if (status != ConverterInputStatus::haveData) break;
    if (!buffer) continue;
    if (!(buffer->format() == inputFormat()))
      throw SystemError(errorDomain, -50, "input buffer does not have the converter's input format");
    appendInterleavedFloats(*buffer, outputFormat().channelCount, in);
  }
  return in;
}

}  // namespace vk
