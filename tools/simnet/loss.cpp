// The lossy network: which datagrams are lost on the way, and the game servers' rate limit.

#include "simnet/loss.h"

#include <algorithm>
#include <cmath>

namespace simnet {

// splitmix64's finalizer: every input bit moves every output bit.
static std::uint64_t mix(std::uint64_t value) {
  value += 0x9E3779B97F4A7C15u;
  value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9u;
  value = (value ^ (value >> 27)) * 0x94D049BB133111EBu;
  return value ^ (value >> 31);
}

Loss makeLoss(const Options& options) {
  Loss loss;
  loss.seed = options.seed;
  // P percent of the 2^64 draws; at (or rounding to) 100 every datagram is lost.
  double threshold = std::ldexp(options.lossPercent / 100, 64);
  if (threshold >= std::ldexp(1.0, 64)) {
    loss.all = true;
  } else {
    loss.threshold = static_cast<std::uint64_t>(threshold);
  }
  return loss;
}

bool isLost(const Loss& loss, Leg leg, std::uint64_t who, std::uint64_t nth) {
  if (loss.all) {
    return true;
  }
  if (loss.threshold == 0) {
    return false;
  }
  std::uint64_t draw = mix(mix(mix(loss.seed ^ static_cast<std::uint64_t>(leg)) ^ who) ^ nth);
  return draw < loss.threshold;
}

bool takeToken(RateLimits& limits, std::uint32_t slot, std::uint32_t source, Nanos now) {
  constexpr Nanos kFull = Nanos{kRateBurst} * kRateRefill;
  auto [entry, added] =
      limits.buckets.try_emplace(std::uint64_t{slot} << 32 | source, Bucket{kFull, now});
  Bucket& bucket = entry->second;
  if (!added) {
    bucket.credit = std::min(kFull, bucket.credit + std::max<Nanos>(now - bucket.updated, 0));
    bucket.updated = std::max(bucket.updated, now);
  }
  if (bucket.credit < kRateRefill) {
    return false;
  }
  bucket.credit -= kRateRefill;
  return true;
}

}  // namespace simnet
