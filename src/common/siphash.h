#ifndef SERVERLIST_COMMON_SIPHASH_H_
#define SERVERLIST_COMMON_SIPHASH_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

// SipHash (Jean-Philippe Aumasson and Daniel J. Bernstein, 2012), a keyed hash of short inputs:
// without the key, whoever chooses the inputs (a sender's address, a list's entries) cannot
// choose their hash values, and so cannot make the tables' probes long. SipHash-c-d takes c
// rounds per 8 bytes of input and d rounds at the end; the tables use SipHash-1-3, and
// SipHash-2-4, the variant of the paper and of its published test vectors, is here for the test
// of the common code.

// 128 bits, one key per run: k0 is the key's first eight bytes read as a little-endian number,
// k1 the last eight.
struct HashKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// A key from the system's random source (getrandom), for one run.
HashKey randomHashKey();

namespace siphash_detail {

struct State {
  std::uint64_t v0, v1, v2, v3;

  explicit State(const HashKey& key)
      : v0(key.k0 ^ 0x736f6d6570736575u),
        v1(key.k1 ^ 0x646f72616e646f6du),
        v2(key.k0 ^ 0x6c7967656e657261u),
        v3(key.k1 ^ 0x7465646279746573u) {}

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  template <int kRounds>
  void compress(std::uint64_t m) {
    v3 ^= m;
    for (int i = 0; i < kRounds; ++i) {
      round();
    }
    v0 ^= m;
  }

  template <int kRounds>
  std::uint64_t finish() {
    v2 ^= 0xFF;
    for (int i = 0; i < kRounds; ++i) {
      round();
    }
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

// Eight bytes as a little-endian number, whatever the machine's byte order.
inline std::uint64_t littleEndian(const unsigned char* bytes, std::size_t count) {
  std::uint64_t word = 0;
  if (count == 0) {
    return word;  // `bytes` may be null then
  }
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&word, bytes, count);
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      word |= std::uint64_t{bytes[i]} << (8 * i);
    }
  }
  return word;
}

// The last `size - whole` (fewer than eight) bytes of `bytes` as a little-endian number, read
// without a loop or a call: most keys are about 20 bytes, so this is a good part of the work.
inline std::uint64_t tailOf(const unsigned char* bytes, std::size_t size, std::size_t whole) {
  const std::size_t left = size - whole;
  if constexpr (std::endian::native == std::endian::little) {
    if (left == 0) {
      return 0;
    }
    if (size >= 8) {
      // The eight bytes that end the input, the whole blocks' last ones shifted out.
      std::uint64_t word;
      std::memcpy(&word, bytes + size - 8, 8);
      return word >> (8 * (8 - left));
    }
    if (left >= 4) {
      // Two four-byte loads that overlap; the bytes they share are the same.
      std::uint32_t low;
      std::uint32_t high;
      std::memcpy(&low, bytes, 4);
      std::memcpy(&high, bytes + left - 4, 4);
      return low | std::uint64_t{high} << (8 * (left - 4));
    }
    return std::uint64_t{bytes[0]} | std::uint64_t{bytes[left / 2]} << (8 * (left / 2)) |
           std::uint64_t{bytes[left - 1]} << (8 * (left - 1));
  } else {
    return littleEndian(bytes + whole, left);
  }
}

template <int kCompression, int kFinalization>
inline std::uint64_t sipHash(const HashKey& key, std::string_view text) {
  State state(key);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t whole = text.size() - text.size() % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    state.compress<kCompression>(littleEndian(bytes + i, 8));
  }
  // The last block: the bytes left over, and the length's low byte at the top.
  const std::uint64_t last = tailOf(bytes, text.size(), whole) | std::uint64_t{text.size() & 0xFF}
                                                                     << 56;
  state.compress<kCompression>(last);
  return state.finish<kFinalization>();
}

}  // namespace siphash_detail

// SipHash-1-3 and SipHash-2-4 of `bytes`. In the header, so that a table's look-up need not call
// out for it.
inline std::uint64_t sipHash13(const HashKey& key, std::string_view bytes) {
  return siphash_detail::sipHash<1, 3>(key, bytes);
}
inline std::uint64_t sipHash24(const HashKey& key, std::string_view bytes) {
  return siphash_detail::sipHash<2, 4>(key, bytes);
}

// SipHash-1-3 of the `length` (0 to 7) low bytes of `value` in little-endian order, what
// sipHash13 gives for those bytes, in one block and without a loop: for keys that are numbers of
// up to 56 bits (an IPv4 address and a port are 48).
inline std::uint64_t sipHash13(const HashKey& key, std::uint64_t value, unsigned length) {
  siphash_detail::State state(key);
  const std::uint64_t low = length == 0 ? 0 : value & (~std::uint64_t{0} >> (64 - 8 * length));
  state.compress<1>(low | std::uint64_t{length} << 56);
  return state.finish<3>();
}

#endif  // SERVERLIST_COMMON_SIPHASH_H_
