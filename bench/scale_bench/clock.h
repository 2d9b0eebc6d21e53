// Time on the monotonic clock, in nanoseconds.

#ifndef SERVERLIST_BENCH_SCALE_BENCH_CLOCK_H_
#define SERVERLIST_BENCH_SCALE_BENCH_CLOCK_H_

#include <time.h>

#include <algorithm>
#include <cstdint>

namespace scale_bench {

using Nanos = std::int64_t;  // CLOCK_MONOTONIC
inline constexpr Nanos kMillisecond = 1'000'000;
inline constexpr Nanos kSecond = 1'000'000'000;

inline Nanos monotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return Nanos{now.tv_sec} * kSecond + now.tv_nsec;
}

// What is left until `at`, as ppoll takes it; zero once it has passed.
inline timespec timeUntil(Nanos at) {
  Nanos left = std::max<Nanos>(at - monotonicNow(), 0);
  return timespec{static_cast<time_t>(left / kSecond), static_cast<long>(left % kSecond)};
}

}  // namespace scale_bench

#endif  // SERVERLIST_BENCH_SCALE_BENCH_CLOCK_H_
