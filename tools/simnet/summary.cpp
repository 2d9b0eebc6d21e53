// The key=value totals written at exit.

#include <algorithm>
#include <cstdio>
#include <utility>

#include "simnet/sim.h"
#include "simnet/system.h"

namespace simnet {

void writeSummary(const Sim& sim) {
  if (sim.options.summaryPath.empty()) {
    return;
  }
  File file(std::fopen(sim.options.summaryPath.c_str(), "we"));
  if (!file) {
    std::fprintf(stderr, "simnet: cannot write %s: %s\n", sim.options.summaryPath.c_str(),
                 errnoText().c_str());
    return;
  }
  const Stats& stats = sim.stats;
  std::uint64_t distinct = std::count(sim.table.queried.begin(), sim.table.queried.end(), 1);
  std::uint64_t rxDrops = 0;
  for (std::uint32_t drops : sim.rxDrops) {
    rxDrops += drops;
  }
  const std::pair<const char*, std::uint64_t> lines[] = {
      {"servers", sim.options.servers},
      {"list_requests", stats.listRequests},
      {"requests", stats.requests},
      {"phantom_requests", stats.phantomRequests},
      {"distinct_queried", distinct},
      {"replies_sent", stats.repliesSent},
      {"replies_in_window",
       sim.listRequestSeen ? stats.repliesInWindow : stats.repliesInReadyWindow},
      {"max_late_us", static_cast<std::uint64_t>(stats.lateness.maxMicros)},
      {"p99_late_us", static_cast<std::uint64_t>(latenessPercentile(stats.lateness, 0.99))},
      {"rx_drops", rxDrops},
      {"send_errors", stats.sendErrors},
      {"ignored", stats.ignored},
  };
  for (const auto& [key, value] : lines) {
    std::fprintf(file.get(), "%s=%llu\n", key, static_cast<unsigned long long>(value));
  }
}

}  // namespace simnet
