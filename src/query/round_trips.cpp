/*
 * Keeps round trips as a log-scale histogram and reads percentiles back as bucket edges.
 */
#include "query/round_trips.h"

#include <cmath>

namespace {

constexpr double kSmallest = 100'000;  // nanoseconds: the upper edge of the first bucket
constexpr double kBucketsPerOctave = 8;

}  // namespace

void addRoundTrip(RoundTrips& trips, std::chrono::nanoseconds trip) {
  const double ratio = static_cast<double>(trip.count()) / kSmallest;
  std::size_t bucket = 0;
  if (ratio > 1) {
    // Bucket b ends at 100 us times 2^(b/8): 1 ms is ratio 10, log2 3.32, times 8 is 26.6, so
    // bucket 27; 100 us or less is bucket 0.
    const double index = std::ceil(std::log2(ratio) * kBucketsPerOctave);
    bucket =
        index >= RoundTrips::kBuckets ? RoundTrips::kBuckets - 1 : static_cast<std::size_t>(index);
  }
  ++trips.counts[bucket];
  ++trips.total;
}

std::chrono::nanoseconds roundTripPercentile(const RoundTrips& trips, double share) {
  if (trips.total == 0) {
    return std::chrono::nanoseconds(0);
  }
  const auto wanted =
      static_cast<std::uint64_t>(std::ceil(share * static_cast<double>(trips.total)));
  std::uint64_t seen = 0;
  std::size_t bucket = 0;
  // The last bucket is never summed but is the answer when the rest fall short; `seen > 0` stops a
  // share of 0 from landing on an empty first bucket.
  for (; bucket + 1 < RoundTrips::kBuckets; ++bucket) {
    seen += trips.counts[bucket];
    if (seen >= wanted && seen > 0) {
      break;
    }
  }
  const double edge = kSmallest * std::exp2(static_cast<double>(bucket) / kBucketsPerOctave);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::ceil(edge)));
}
