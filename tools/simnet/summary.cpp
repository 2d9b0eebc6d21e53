// The key=value totals written at exit.

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "simnet/sim.h"
#include "simnet/system.h"

namespace simnet {

void writeSummary(const Sim& sim) {
  // An empty summary path means no summary is wanted, and nothing is written.
  if (sim.options.summaryPath.empty()) {
    return;
  }
  // "e" opens the file close-on-exec (a glibc mode flag). File closes it on every return.
  File file(std::fopen(sim.options.summaryPath.c_str(), "we"));
  if (!file) {
    std::fprintf(stderr, "simnet: cannot write %s: %s\n", sim.options.summaryPath.c_str(),
                 errnoText().c_str());
    return;
  }
  const Stats& stats = sim.stats;
  // These are per-server request counts: distinct counts servers asked at least once, again counts
  // those asked more than once, and most is the highest count, or 0 for an empty table.
  const std::vector<std::uint32_t>& perServer = sim.table.requests;
  std::uint64_t distinct = std::count_if(perServer.begin(), perServer.end(),
                                         [](std::uint32_t requests) { return requests > 0; });
  std::uint64_t again = std::count_if(perServer.begin(), perServer.end(),
                                      [](std::uint32_t requests) { return requests > 1; });
  std::uint32_t most =
      perServer.empty() ? 0 : *std::max_element(perServer.begin(), perServer.end());
  std::uint64_t silent = 0;
  // Only the first `listed` slots are checked for silence.
  for (std::uint32_t slot = 0; slot < sim.table.listed; ++slot) {
    silent += slotIsSilent(sim.table, slot) ? 1 : 0;
  }
  // Every counter is the kernel's running drop count for one socket, kept as a maximum by
  // receiveBatch. Summing them, the IPv6 server sockets included, gives drops across all sockets.
  std::uint64_t rxDrops = 0;
  for (std::uint32_t drops : sim.rxDrops) {
    rxDrops += drops;
  }
  for (std::uint32_t drops : sim.ipv6ServerDrops) {
    rxDrops += drops;
  }
  // The order of this table is the order of the file. For replies_in_window, the window from the
  // first list request is used once one was seen; otherwise the ready-line window is used. The
  // max_late_us cast cannot see a negative value, because recordLateness clamps at zero.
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
      {"silent_servers", silent},
      {"max_requests_per_server", most},
      {"servers_requested_more_than_once", again},
      {"list_requests_lost", stats.listRequestsLost},
      {"list_datagrams_lost", stats.listDatagramsLost},
      {"requests_lost", stats.requestsLost},
      {"replies_lost", stats.repliesLost},
      {"requests_rate_limited", stats.rateLimited},
  };
  for (const auto& [key, value] : lines) {
    std::fprintf(file.get(), "%s=%llu\n", key, static_cast<unsigned long long>(value));
    // Per-master lines come straight after list_requests; with two masters they are
    // list_requests_master_0 and list_requests_master_1. Only the first options.masters entries
    // are written.
    if (std::string_view(key) == "list_requests") {
      // Each master's share of the total, one number a line like every other figure.
      for (std::uint32_t master = 0; master < sim.options.masters; ++master) {
        std::fprintf(file.get(), "list_requests_master_%u=%llu\n", static_cast<unsigned>(master),
                     static_cast<unsigned long long>(stats.listRequestsByMaster[master]));
      }
    }
  }
}

}  // namespace simnet
