#include "common/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

std::string hex(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

std::string text(const Sha256Base64& base64) {
  return {base64.data(), base64.size()};
}

// The vectors of FIPS 180-4's examples and NIST's test set: the empty message, one block, two
// blocks (56 bytes, where the length no longer fits the first block), and a million bytes.
TEST(Sha256, GivesTheKnownDigests) {
  const struct {
    std::string message;
    std::string_view digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(sha256(c.message)), c.digest) << c.message.size() << " bytes";
  }
}

// The form a Content-Security-Policy takes, and the compiler makes the same digest.
TEST(Sha256, WritesTheDigestInBase64) {
  EXPECT_EQ(text(base64(sha256(""))), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
  EXPECT_EQ(text(base64(sha256("abc"))), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
  constexpr Sha256Base64 kAtCompileTime = base64(sha256("abc"));
  EXPECT_EQ(text(kAtCompileTime), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
}

}  // namespace
