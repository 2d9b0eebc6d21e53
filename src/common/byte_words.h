#ifndef SERVERLIST_COMMON_BYTE_WORDS_H_
#define SERVERLIST_COMMON_BYTE_WORDS_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Eight bytes at a time, where a scan tests a word rather than each byte. A mark is a function of
// a word that sets the high bit of the bytes it flags: exactly in the lowest flagged byte, and
// maybe in bytes above it, where a borrow reaches. A scan stops at the lowest, so only it counts.
inline constexpr std::uint64_t kByteOnes = 0x0101010101010101;
inline constexpr std::uint64_t kByteHighs = 0x8080808080808080;

// How far past a text a copying scan may write, and so the room that a buffer it writes into
// keeps beyond what it holds: every writer built on the scan (the report, the JSON text, the
// brief table's texts) may write up to this many bytes past the end it returns.
inline constexpr std::size_t kScanOverreach = 8;

// The bytes of x that are zero.
inline constexpr std::uint64_t zeroBytes(std::uint64_t x) {
  return (x - kByteOnes) & ~x & kByteHighs;
}

// The bytes of x that are c.
inline constexpr std::uint64_t bytesEqual(std::uint64_t x, unsigned char c) {
  return zeroBytes(x ^ (kByteOnes * c));
}

// The bytes of x below 0x20.
inline constexpr std::uint64_t controlBytes(std::uint64_t x) {
  return (x - kByteOnes * 0x20) & ~x & kByteHighs;
}

// The bytes of x from 0x80 up (exact in every byte).
inline constexpr std::uint64_t highBytes(std::uint64_t x) {
  return x & kByteHighs;
}

// Whether `marks` flags the byte c on its own: as the lowest byte of a word, its flag is exact.
// The bytes that a scan tests one at a time follow the same rule as the words.
template <typename Marks>
constexpr bool isMarked(unsigned char c, Marks marks) {
  return (marks(std::uint64_t{c}) & 0x80) != 0;
}

// The scan: the index of the first byte from bytes[p] on (p <= end) that `marks` flags, or
// `end`. Where the byte order allows, eight bytes are tested at a time: the words before `end`,
// then the one that `end` cuts if it may be read whole, its bytes from `end` on counting as
// flagged. `readable` (at least `end`) bytes from `bytes` on may be read: a string that lies in
// a larger buffer, such as a key in its datagram, is so tested in words to its last byte. Any
// rest is tested one byte at a time. With kCopy, the bytes passed are also written through `w`,
// which is moved past them; a word is written whole, so `w` needs room for kScanOverreach bytes
// more than the run.
template <bool kCopy, typename Marks>
inline std::size_t scanUnmarked(const char* bytes, std::size_t p, std::size_t end,
                                std::size_t readable, Marks marks, char*& out) {
  // The pointer is kept in a local: stores through a char pointer could change one in memory.
  char* w = out;
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes + p, 8);
      const std::uint64_t flagged = marks(word);
      if constexpr (kCopy) {
        std::memcpy(w, &word, 8);  // only the bytes before the first flagged one count
      }
      if (flagged != 0) {
        const auto plain = static_cast<std::size_t>(std::countr_zero(flagged)) / 8;
        if constexpr (kCopy) {
          out = w + plain;
        }
        return p + plain;
      }
      if constexpr (kCopy) {
        w += 8;
      }
      p += 8;
    }
    if (p < end && readable - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes + p, 8);
      const std::uint64_t flagged = marks(word) | kByteHighs << (8 * (end - p));
      const auto plain = static_cast<std::size_t>(std::countr_zero(flagged)) / 8;
      if constexpr (kCopy) {
        std::memcpy(w, &word, 8);
        out = w + plain;
      }
      return p + plain;
    }
  }
  for (; p < end && !isMarked(static_cast<unsigned char>(bytes[p]), marks); ++p) {
    if constexpr (kCopy) {
      *w++ = bytes[p];
    }
  }
  out = w;
  return p;
}

// The scan without a copy.
template <typename Marks>
inline std::size_t findMarked(const char* bytes, std::size_t p, std::size_t end,
                              std::size_t readable, Marks marks) {
  char* none = nullptr;
  return scanUnmarked<false>(bytes, p, end, readable, marks, none);
}

// The scan that copies the bytes it passes to `w`.
template <typename Marks>
inline std::size_t copyUnmarked(const char* bytes, std::size_t p, std::size_t end,
                                std::size_t readable, Marks marks, char*& w) {
  return scanUnmarked<true>(bytes, p, end, readable, marks, w);
}

#endif  // SERVERLIST_COMMON_BYTE_WORDS_H_
