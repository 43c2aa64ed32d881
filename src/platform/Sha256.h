#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);
// One two-digit lower-case hexadecimal string per byte, in digest order.
std::vector<std::string> sha256HexBytes(const Sha256Digest& digest);
// The 64-digit lower-case text of the digest of `bytes`.
std::string sha256Hex(std::string_view bytes);
// The 64-digit text of a file's digest, read a megabyte at a time; none, with
// the reason in `error`, when the file cannot be read.
std::optional<std::string> sha256HexOfFile(const std::filesystem::path& file, std::string* error);

}  // namespace vk
