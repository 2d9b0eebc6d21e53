// The lossy network: which datagrams are lost on the way, and the game servers' rate limit.

#ifndef SERVERLIST_TOOLS_SIMNET_LOSS_H_
#define SERVERLIST_TOOLS_SIMNET_LOSS_H_

#include <cstdint>
#include <unordered_map>

#include "shared/clock.h"
#include "simnet/options.h"

namespace simnet {

// The ways a datagram can be lost, each drawn on its own.
enum class Leg : std::uint8_t { kListRequest, kListDatagram, kStatusRequest, kStatusReply };

// --loss P, from --seed.
struct Loss {
  std::uint64_t seed = 0;
  std::uint64_t threshold = 0;  // a draw below it is lost; 0 loses nothing
  bool all = false;             // --loss 100
};

Loss makeLoss(const Options& options);

// True when datagram `nth` of `who` on `leg` is lost. The draw is a hash of the seed and the
// three, not a stream, so that the same datagrams are lost in every run with the same seed
// whatever order the client's requests arrive in.
bool isLost(const Loss& loss, Leg leg, std::uint64_t who, std::uint64_t nth);

// --rate-limit: a token bucket per game server and source address, as game servers keep them.
inline constexpr std::uint32_t kRateBurst = 10;
inline constexpr Nanos kRateRefill = kSecond;  // one token a second

struct Bucket {
  Nanos credit = 0;  // tokens times kRateRefill, so that refilling stays exact
  Nanos updated = 0;
};

struct RateLimits {
  std::unordered_map<std::uint64_t, Bucket> buckets;  // slot << 32 | source address
};

// Takes a token from the bucket of server `slot` for `source` (host order), a full one when it
// is the first request; false when none is left and the request goes unanswered.
bool takeToken(RateLimits& limits, std::uint32_t slot, std::uint32_t source, Nanos now);

}  // namespace simnet

#endif  // SERVERLIST_TOOLS_SIMNET_LOSS_H_
