// Which servers each master lists: master 0 every one, the others a share of them.

#include "simnet/master_lists.h"

#include <algorithm>
#include <numeric>
#include <random>
#include <utility>

namespace simnet {

std::vector<std::uint32_t> listedServers(const Options& options, std::uint32_t master) {
  std::vector<std::uint32_t> servers(options.servers);
  std::iota(servers.begin(), servers.end(), 0);
  if (master == 0) {
    return servers;
  }
  const auto share =
      static_cast<std::uint32_t>(std::uint64_t{options.servers} * options.overlapPercent / 100);
  // A partial shuffle from a stream of the seed and the master, so that the masters' shares
  // differ from each other and from the latencies' draws. The draws are mapped by hand, as the
  // latencies are, for the same subset with every standard library.
  std::mt19937_64 random(options.seed ^ (std::uint64_t{master} * 0x9E3779B97F4A7C15U));
  for (std::uint32_t k = 0; k < share; ++k) {
    const std::uint64_t pick = k + random() % (options.servers - k);
    std::swap(servers[k], servers[pick]);
  }
  servers.resize(share);
  std::sort(servers.begin(), servers.end());
  return servers;
}

}  // namespace simnet
