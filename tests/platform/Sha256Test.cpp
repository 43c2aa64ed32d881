/*
 * Compares SHA-256 results with known digests, both as one hex string and as a list of two-digit
 * strings, one for each of the 32 bytes.
 */
#include "platform/Sha256.h"

#include <gtest/gtest.h>

namespace vk {
namespace {

TEST(Sha256Test, KnownDigestsAsLowerCaseHex) {
  struct Case {
    std::string input;
    const char* hex;
  };
  // The last input is built with an explicit length, since a plain literal would end at its zero
  // byte; the hash must cover all three bytes.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(sha256Hex(c.input), c.hex);
  }
}

TEST(Sha256Test, HexBytesAreTwoDigitsPerByteInOrder) {
  const auto hex = sha256HexBytes(sha256("abc"));
  ASSERT_EQ(hex.size(), 32u);
  EXPECT_EQ(hex.front(), "ba");
  EXPECT_EQ(hex[4], "8f");
  EXPECT_EQ(hex[5], "01");  // the leading zero of a byte is kept
  EXPECT_EQ(hex.back(), "ad");
}

}  // namespace
}  // namespace vk
