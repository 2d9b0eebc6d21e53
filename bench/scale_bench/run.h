// One run: a fresh simnet and one client under a condition, measured while it runs.

#ifndef SERVERLIST_BENCH_SCALE_BENCH_RUN_H_
#define SERVERLIST_BENCH_SCALE_BENCH_RUN_H_

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "scale_bench/options.h"
#include "scale_bench/scenarios.h"

namespace scale_bench {

// simnet keeps its schedule on a CPU of its own at real-time priority; the client has the other.
inline constexpr int kSimCpu = 1;
inline constexpr int kClientCpu = 0;
inline constexpr int kSimPriority = 50;

enum Field : std::size_t {
  kServers,
  kQueried,
  kInWindow,
  kPrinted,
  kLoss,
  kDrops,
  kClientDrops,  // serverlist's own count, from its summary line
  kPeakQueueMiB,
  kCpuSeconds,
  kRssMB,
  kWallSeconds,
  kSimDrops,
  kMaxLateMs,
  kP99LateMs,
  kSnmpDrops,
  kOwnPeakQueueMiB,  // the baseline's own SO_MEMINFO reading
  kLive,             // servers that answer: all but the silent ones
  kRequestsPerServer,
  kMaxRequests,  // the most status requests any one server got
  kSimLost,      // datagrams the simulator lost on purpose, and requests its rate limit refused
  // A second run's: the CPU of its first run in the same round, and its own over that one.
  kFirstRunCpuSeconds,
  kToFirstRun,
  kFieldCount,
};
using Figures = std::array<double, kFieldCount>;

struct RunResult {
  bool ran = false;
  std::string error;  // why it could not run
  Figures figures{};
  std::vector<std::string> notes;
};

// Runs `client` (serverlist in `mode`) once against a fresh simnet that plays `scenario`,
// under `condition`, in a directory of its own that is removed afterwards unless kept.
RunResult runOnce(const Settings& settings, const Condition& condition, const Scenario& scenario,
                  Client client, Mode mode);

}  // namespace scale_bench

#endif  // SERVERLIST_BENCH_SCALE_BENCH_RUN_H_
