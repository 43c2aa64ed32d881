#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/AudioBuffer.h"

namespace vk {

// Decodes a RIFF/WAVE file of 16-bit integer or 32-bit float PCM (plain or
// extensible) into its processing format: 32-bit float, deinterleaved, at the
// file's rate and channel count. Gives none for a file without frames or a
// buffer too large to allocate; throws SystemError (domain "WAVE") when the
// file cannot be read or is not such a file. A data chunk cut short keeps the
// whole frames it has.
std::shared_ptr<PCMBuffer> readWavFile(const std::filesystem::path& path);
std::shared_ptr<PCMBuffer> decodeWav(std::string_view bytes);

}  // namespace vk
