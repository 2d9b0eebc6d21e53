#ifndef SERVERLIST_COMMON_CLOCK_H_
#define SERVERLIST_COMMON_CLOCK_H_

#include <chrono>
#include <cstdint>

// An absolute point on the monotonic clock, so a change of the wall clock cannot move it.
using Deadline = std::chrono::steady_clock::time_point;

// Whole seconds since 1970-01-01 00:00:00 UTC, read from the wall clock now.
inline std::int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Nanoseconds since 1970 on the wall clock, the clock of the kernel's receive timestamps.
inline std::int64_t wallNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

#endif  // SERVERLIST_COMMON_CLOCK_H_
