/*
 * Computes SHA-256 and its base64 form in constexpr functions, so a digest can be made at compile
 * time. sha256 pads the input as it streams it into one reused 64-byte block and calls compress on
 * each full block; base64 then turns the 32-byte digest into a fixed 44-character array with no
 * terminator.
 */
#ifndef SERVERLIST_COMMON_SHA256_H_
#define SERVERLIST_COMMON_SHA256_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// SHA-256 (FIPS 180-4) and base64 (RFC 4648), constexpr: the HTML page's Content-Security-Policy
// names its fixed inline script and style by their hashes, and so the hashes are made by the
// compiler from the very texts the page writes, and can never go stale.

using Sha256Digest = std::array<std::uint8_t, 32>;

namespace sha256_detail {

// The 64 round constants, one added in each round of compress.
inline constexpr std::array<std::uint32_t, 64> kRounds = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must be 1 to 31: at 0 the left shift would be by 32 bits, which is undefined; every call here
// uses 2 to 25.
constexpr std::uint32_t rotr(std::uint32_t x, int n) {
  return x >> n | x << (32 - n);
}

// Mixes one 64-byte block into `h`.
constexpr void compress(std::array<std::uint32_t, 8>& h,
                        const std::array<std::uint8_t, 64>& block) {
  std::array<std::uint32_t, 64> w{};
  for (std::size_t i = 0; i < 16; ++i) {
    // The first 16 schedule words are the block read as big-endian 32-bit words.
    w[i] = std::uint32_t{block[4 * i]} << 24 | std::uint32_t{block[4 * i + 1]} << 16 |
           std::uint32_t{block[4 * i + 2]} << 8 | std::uint32_t{block[4 * i + 3]};
  }
  for (std::size_t i = 16; i < 64; ++i) {
    const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::array<std::uint32_t, 8> v = h;
  for (std::size_t i = 0; i < 64; ++i) {
    const std::uint32_t s1 = rotr(v[4], 6) ^ rotr(v[4], 11) ^ rotr(v[4], 25);
    const std::uint32_t choice = (v[4] & v[5]) ^ (~v[4] & v[6]);
    const std::uint32_t t1 = v[7] + s1 + choice + kRounds[i] + w[i];
    const std::uint32_t s0 = rotr(v[0], 2) ^ rotr(v[0], 13) ^ rotr(v[0], 22);
    const std::uint32_t majority = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
    // Each round shifts the eight working words down by one, with t1 entering at both the first
    // and the fifth word.
    v = {t1 + s0 + majority, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]};
  }
  for (std::size_t i = 0; i < 8; ++i) {
    h[i] += v[i];
  }
}

}  // namespace sha256_detail

constexpr Sha256Digest sha256(std::string_view bytes) {
  std::array<std::uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  // The message, a 1 bit, zeros and the length in bits as 64 bits, in whole blocks.
  const std::size_t n = bytes.size();
  // Rounds the message plus the 0x80 byte and 8 length bytes up to whole blocks: 3 bytes give 64,
  // 55 give 64, and 56 give 128 because the length no longer fits.
  const std::size_t total = (n + 9 + 63) / 64 * 64;
  std::array<std::uint8_t, 64> block{};
  for (std::size_t i = 0; i < total; ++i) {
    std::uint8_t byte = 0;
    if (i < n) {
      byte = static_cast<std::uint8_t>(bytes[i]);
    } else if (i == n) {
      byte = 0x80;
    } else if (i >= total - 8) {
      // The bit length, big-endian in the last 8 bytes: for 3 bytes it is 24, written as 0x18 in
      // the final byte with zeros before it.
      byte = static_cast<std::uint8_t>(std::uint64_t{n} * 8 >> (8 * (total - 1 - i)));
    }
    // Every position of the block is rewritten before each compress, so the reused block keeps
    // nothing stale.
    block[i % 64] = byte;
    if (i % 64 == 63) {
      sha256_detail::compress(h, block);
    }
  }
  Sha256Digest digest{};
  for (std::size_t i = 0; i < 32; ++i) {
    // Each state word is written big-endian, four digest bytes per word.
    digest[i] = static_cast<std::uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
  }
  return digest;
}

// The digest in base64 with padding: 44 characters.
using Sha256Base64 = std::array<char, 44>;

constexpr Sha256Base64 base64(const Sha256Digest& digest) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  Sha256Base64 text{};
  std::size_t w = 0;
  for (std::size_t i = 0; i < digest.size(); i += 3) {
    const std::size_t left = digest.size() - i;
    // 32 bytes make ten full groups of three and a final group of two, so the text ends in one '='
    // and fills exactly 44 characters.
    const std::uint32_t group = std::uint32_t{digest[i]} << 16 |
                                (left > 1 ? std::uint32_t{digest[i + 1]} << 8 : 0) |
                                (left > 2 ? std::uint32_t{digest[i + 2]} : 0);
    text[w++] = kAlphabet[group >> 18 & 63];
    text[w++] = kAlphabet[group >> 12 & 63];
    text[w++] = left > 1 ? kAlphabet[group >> 6 & 63] : '=';
    text[w++] = left > 2 ? kAlphabet[group & 63] : '=';
  }
  return text;
}

#endif  // SERVERLIST_COMMON_SHA256_H_
