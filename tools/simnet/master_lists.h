// Which servers each master lists: master 0 every one, the others a share of them.

#ifndef SERVERLIST_TOOLS_SIMNET_MASTER_LISTS_H_
#define SERVERLIST_TOOLS_SIMNET_MASTER_LISTS_H_

#include <cstdint>
#include <vector>

#include "simnet/options.h"

namespace simnet {

// The indices of the servers that `master` lists, ascending: all of them for master 0; for the
// others --overlap percent of them, rounded down, each master's own subset drawn from --seed.
std::vector<std::uint32_t> listedServers(const Options& options, std::uint32_t master);

}  // namespace simnet

#endif  // SERVERLIST_TOOLS_SIMNET_MASTER_LISTS_H_
