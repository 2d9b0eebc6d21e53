// Time in nanoseconds, for the simulator and the benchmarks.

#ifndef SERVERLIST_TOOLS_SHARED_CLOCK_H_
#define SERVERLIST_TOOLS_SHARED_CLOCK_H_

#include <time.h>

#include <algorithm>
#include <cstdint>

using Nanos = std::int64_t;  // CLOCK_MONOTONIC, nanoseconds

inline constexpr Nanos kMicrosecond = 1'000;
inline constexpr Nanos kMillisecond = 1'000'000;
inline constexpr Nanos kSecond = 1'000'000'000;

inline Nanos monotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return Nanos{now.tv_sec} * kSecond + now.tv_nsec;
}

inline Nanos realtimeNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return Nanos{now.tv_sec} * kSecond + now.tv_nsec;
}

// What is left until `at`, as ppoll takes it; zero once it has passed.
inline timespec timeUntil(Nanos at) {
  Nanos left = std::max<Nanos>(at - monotonicNow(), 0);
  return timespec{static_cast<time_t>(left / kSecond), static_cast<long>(left % kSecond)};
}

// Rounds toward minus infinity, so that -0.4 µs logs as -1 like any other time before zero.
inline std::int64_t floorDiv(std::int64_t value, std::int64_t divisor) {
  std::int64_t quotient = value / divisor;
  if (value % divisor != 0 && value < 0) {
    --quotient;
  }
  return quotient;
}

#endif  // SERVERLIST_TOOLS_SHARED_CLOCK_H_
