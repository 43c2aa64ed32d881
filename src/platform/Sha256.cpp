/*
 * Computes SHA-256 digests of memory or of a file and writes them as lowercase hex. Both hex
 * functions join the two-digit strings of sha256HexBytes, giving 64 characters. Memory is hashed
 * in one call that throws on failure, while a file is fed through a context piece by piece.
 */
#include "platform/Sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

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
    // Two digits and snprintf's terminator, which is left out of the string; the zero padding
    // turns 0x0a into "0a", keeping the width fixed.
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

std::optional<std::string> sha256HexOfFile(const std::filesystem::path& file, std::string* error) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = std::strerror(errno);
    return std::nullopt;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
  // Reading in 1 MiB pieces keeps memory use independent of the file's size.
  std::vector<unsigned char> buffer(size_t{1} << 20);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A signal interrupted the read before it delivered data, so it is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is read before the close, which may overwrite it.
      if (error) *error = std::strerror(errno);
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  Sha256Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest.data(), &length);
  std::string hex;
  for (const auto& pair : sha256HexBytes(digest)) hex += pair;
  return hex;
}

}  // namespace vk
