#include "platform/Sha256.h"

#include <openssl/evp.h>

#include <cstdio>
#include <stdexcept>

namespace vk {

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  // EVP_Digest only fails when the library cannot allocate its context.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size())
    throw std::runtime_error("SHA-256 digest failed");
  return digest;
}

std::vector<std::string> sha256HexBytes(const Sha256Digest& digest) {
  std::vector<std::string> hex;
  hex.reserve(digest.size());
  for (uint8_t byte : digest) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", static_cast<unsigned>(byte));
    hex.emplace_back(two, 2);
  }
  return hex;
}

std::string sha256Hex(std::string_view bytes) {
  std::string text;
  for (const std::string& two : sha256HexBytes(sha256(bytes))) text += two;
  return text;
}

}  // namespace vk
