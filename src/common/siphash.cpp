/*
 * Makes a per-run HashKey from 16 random bytes, read as two little-endian 64-bit halves.
 */
#include "common/siphash.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <random>

HashKey randomHashKey() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    // Short reads and EINTR retry; any other error falls back to std::random_device, which refills
    // all 16 bytes, each from one call truncated to a byte.
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      break;  // a kernel without getrandom (before 3.17)
    }
  }
  if (filled < sizeof bytes) {
    std::random_device device;  // /dev/urandom, or the processor's generator
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
      bytes[i] = static_cast<unsigned char>(device());
    }
  }
  return HashKey{siphash_detail::littleEndian(bytes, 8),
                 siphash_detail::littleEndian(bytes + 8, 8)};
}
