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

// The scan: the index of the first byte from bytes[p] on, before `end`, that `marks` flags, or
// `end`. Eight bytes are tested at a time while eight may be read (up to `readable`, at least
// `end`), where the byte order allows, and the rest one at a time. Bytes from `end` to
// `readable` are read but count as flagged: a string that lies in a larger buffer, such as a
// key in its datagram, is tested in words to its last byte. With kCopy, the bytes passed are
// also written through `w`, which is moved past them; a word is written whole, so `w` needs
// room for eight bytes more than the run.
template <bool kCopy, typename Marks>
std::size_t scanUnmarked(const char* bytes, std::size_t p, std::size_t end, std::size_t readable,
                         Marks marks, char*& out) {
  // The pointer is kept in a local: stores through a char pointer could change one in memory.
  char* w = out;
  if constexpr (std::endian::native == std::endian::little) {
    while (p < end && readable - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes + p, 8);
      std::uint64_t flagged = marks(word);
      if (end - p < 8) {
        flagged |= kByteHighs << (8 * (end - p));
      }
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
std::size_t findMarked(const char* bytes, std::size_t p, std::size_t end, std::size_t readable,
                       Marks marks) {
  char* none = nullptr;
  return scanUnmarked<false>(bytes, p, end, readable, marks, none);
}

// The scan that copies the bytes it passes to `w`.
template <typename Marks>
std::size_t copyUnmarked(const char* bytes, std::size_t p, std::size_t end, std::size_t readable,
                         Marks marks, char*& w) {
  return scanUnmarked<true>(bytes, p, end, readable, marks, w);
}

#endif  // SERVERLIST_COMMON_BYTE_WORDS_H_
