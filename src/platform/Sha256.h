#pragma once

#include <array>
#include <cstdint>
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

}  // namespace vk
