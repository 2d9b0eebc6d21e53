#ifndef SERVERLIST_COMMON_BYTE_WORDS_H_
#define SERVERLIST_COMMON_BYTE_WORDS_H_

#include <cstdint>

// Eight bytes at a time, where a scan tests a word rather than each byte: kByteOnes * c repeats
// the byte c, and zeroBytes(x) has the high bit set in the lowest byte of x that is zero (exact)
// and maybe in bytes above it (not exact).
inline constexpr std::uint64_t kByteOnes = 0x0101010101010101;
inline constexpr std::uint64_t kByteHighs = 0x8080808080808080;
inline constexpr std::uint64_t zeroBytes(std::uint64_t x) {
  return (x - kByteOnes) & ~x & kByteHighs;
}

// The same for the bytes of x below 0x20: the lowest of them exactly, maybe bytes above it.
inline constexpr std::uint64_t controlBytes(std::uint64_t x) {
  return (x - kByteOnes * 0x20) & ~x & kByteHighs;
}

#endif  // SERVERLIST_COMMON_BYTE_WORDS_H_
