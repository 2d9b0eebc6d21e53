#ifndef SERVERLIST_QUERY_ROUND_TRIPS_H_
#define SERVERLIST_QUERY_ROUND_TRIPS_H_

#include <array>
#include <chrono>
#include <cstdint>

// The round trips this run measured, as counts in buckets about 9 % wide (an eighth of an
// octave) from 100 us to about 6 s, so that a percentile is read in a few dozen steps whatever the
// number of servers. A longer round trip counts in the last bucket.
struct RoundTrips {
  static constexpr std::size_t kBuckets = 128;
  std::array<std::uint32_t, kBuckets> counts{};
  std::uint64_t total = 0;
};

void addRoundTrip(RoundTrips& trips, std::chrono::nanoseconds trip);

// The round trip below which `share` (0 to 1) of those measured lie, as the upper edge of its
// bucket; zero when nothing is measured.
std::chrono::nanoseconds roundTripPercentile(const RoundTrips& trips, double share);

#endif  // SERVERLIST_QUERY_ROUND_TRIPS_H_
