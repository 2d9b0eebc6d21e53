// The simulated game servers: their slots, addresses, latencies and silence.

#ifndef SERVERLIST_TOOLS_SIMNET_SERVER_TABLE_H_
#define SERVERLIST_TOOLS_SIMNET_SERVER_TABLE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "simnet/options.h"

namespace simnet {

// The game servers: listed ones in slots 0..N-1 (server index = slot) and, with --foreign-list,
// five unlisted ones in slots N..N+4 (127.3.0.1..5) that answer as server index 50001..50005.
// Listed slots below ipv6First are on IPv4 alone, those from ipv6First to ipv4End on both
// families, and those from ipv4End on IPv6 alone; slot s has IPv6 side s - ipv6First.
struct ServerTable {
  std::uint32_t listed = 0;
  std::uint32_t ipv6First = 0;
  std::uint32_t ipv4End = 0;
  std::uint32_t total = 0;
  std::uint32_t silentEvery = 0;
  std::vector<std::uint32_t> latencyMs;
  std::vector<std::uint32_t> requests;  // status requests received, lost ones included
};

// The table for the options, with each server's latency drawn from --seed.
ServerTable makeServerTable(const Options& options);

// The address the server in `slot` answers from (host order).
std::uint32_t slotAddress(const ServerTable& table, std::uint32_t slot);

// The server index that its status reply carries.
std::uint32_t slotIndex(const ServerTable& table, std::uint32_t slot);

// True for a slot that answers on its IPv4 address.
bool slotHasIpv4(const ServerTable& table, std::uint32_t slot);

// How many servers have an IPv6 side.
std::uint32_t ipv6Sides(const ServerTable& table);

// The slot of the server with IPv6 side `side` (below ipv6Sides).
inline std::uint32_t slotForIpv6Side(const ServerTable& table, std::uint32_t side) {
  return table.ipv6First + side;
}

// The slot of the server at `address`, if one sits there.
std::optional<std::uint32_t> slotForAddress(const ServerTable& table, std::uint32_t address);

// True for a listed server that --silent-every keeps from answering.
bool slotIsSilent(const ServerTable& table, std::uint32_t slot);

// The status reply of the server in `slot`, built into `out`.
void buildSlotReply(std::string& out, const ServerTable& table, std::uint32_t slot);

}  // namespace simnet

#endif  // SERVERLIST_TOOLS_SIMNET_SERVER_TABLE_H_
