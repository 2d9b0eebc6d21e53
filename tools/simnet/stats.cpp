// The totals of a run and how late its replies went out.

#include "simnet/stats.h"

#include <algorithm>

namespace simnet {

// A negative lateness (sent before it was due) counts as zero. Values under micros.size() (one
// second) get their own µs bucket, and longer ones go to millisecond bucket fine / 1000, with
// anything past the last bucket piled into it; 2,345,678 µs lands in millis[2345].
void recordLateness(Lateness& lateness, std::int64_t micros) {
  micros = std::max<std::int64_t>(micros, 0);
  auto fine = static_cast<std::size_t>(micros);
  if (fine < lateness.micros.size()) {
    ++lateness.micros[fine];
  } else {
    ++lateness.millis[std::min(fine / 1000, lateness.millis.size() - 1)];
  }
  ++lateness.count;
  lateness.maxMicros = std::max(lateness.maxMicros, micros);
}

std::int64_t latenessPercentile(const Lateness& lateness, double fraction) {
  if (lateness.count == 0) {
    return 0;
  }
  // The rank is ceil(fraction × count), at least 1. With count 200 and 0.99 the rank is 198, found
  // by summing µs buckets and then ms buckets until 198 replies are covered.
  auto rank = static_cast<std::uint64_t>(fraction * static_cast<double>(lateness.count));
  if (static_cast<double>(rank) < fraction * static_cast<double>(lateness.count)) {
    ++rank;
  }
  rank = std::max<std::uint64_t>(rank, 1);
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < lateness.micros.size(); ++i) {
    seen += lateness.micros[i];
    if (seen >= rank) {
      return static_cast<std::int64_t>(i);
    }
  }
  for (std::size_t i = 0; i < lateness.millis.size(); ++i) {
    seen += lateness.millis[i];
    if (seen >= rank) {
      // This is the bucket's lower edge, capped at the real maximum so the last, overfilled bucket
      // never reports more than was seen.
      return std::min(static_cast<std::int64_t>(i) * 1000, lateness.maxMicros);
    }
  }
  return lateness.maxMicros;
}

}  // namespace simnet
