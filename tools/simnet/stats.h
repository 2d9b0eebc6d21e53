// The totals of a run and how late its replies went out.

#ifndef SERVERLIST_TOOLS_SIMNET_STATS_H_
#define SERVERLIST_TOOLS_SIMNET_STATS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "simnet/options.h"

namespace simnet {

// How late replies went out: 1 µs buckets below one second, 1 ms buckets up to the longest
// lifetime, so memory stays fixed however many replies a benchmark asks for.
struct Lateness {
  std::vector<std::uint32_t> micros = std::vector<std::uint32_t>(1'000'000);
  std::vector<std::uint32_t> millis =
      std::vector<std::uint32_t>(static_cast<std::size_t>(kMaxLifetimeSeconds) * 1000 + 1);
  std::uint64_t count = 0;
  std::int64_t maxMicros = 0;
};

// Counts one reply sent `micros` after it was due.
void recordLateness(Lateness& lateness, std::int64_t micros);

// Nearest-rank percentile, in µs (to the millisecond above one second).
std::int64_t latenessPercentile(const Lateness& lateness, double fraction);

struct Stats {
  std::uint64_t listRequests = 0;  // to every master
  std::array<std::uint64_t, kMaxMasters> listRequestsByMaster{};
  std::uint64_t requests = 0;
  std::uint64_t phantomRequests = 0;  // status requests to --phantom-listed addresses
  std::uint64_t repliesSent = 0;
  std::uint64_t repliesInWindow = 0;       // against the first list request, once known
  std::uint64_t repliesInReadyWindow = 0;  // against the ready line, if no list request comes
  std::uint64_t sendErrors = 0;
  std::uint64_t ignored = 0;  // datagrams received and dropped
  // What the lossy network lost on purpose, and the requests the rate limit left unanswered.
  std::uint64_t listRequestsLost = 0;
  std::uint64_t listDatagramsLost = 0;
  std::uint64_t requestsLost = 0;
  std::uint64_t repliesLost = 0;
  std::uint64_t rateLimited = 0;
  Lateness lateness;
};

}  // namespace simnet

#endif  // SERVERLIST_TOOLS_SIMNET_STATS_H_
