// The simulated game servers: their slots, addresses, latencies and silence.

#include "simnet/server_table.h"

#include <random>

#include "simnet/addresses.h"
#include "simnet/status_reply.h"

namespace simnet {

ServerTable makeServerTable(const Options& options) {
  ServerTable table;
  table.listed = options.servers;
  table.ipv4End = options.servers - ipv6OnlyServers(options);
  table.ipv6First = table.ipv4End - dualServers(options);
  table.total = options.servers + (options.foreignList ? kForeignServers : 0);
  table.silentEvery = options.silentEvery;
  table.latencyMs.resize(table.total);
  table.requests.resize(table.total);
  // Drawn in slot order from the seed alone, so a seed always gives the same schedule. The
  // mapping to [MIN, MAX] is done here rather than by a distribution, whose algorithm differs
  // between standard libraries.
  std::mt19937_64 random(options.seed);
  std::uint64_t span = std::uint64_t{options.latencyMaxMs} - options.latencyMinMs + 1;
  for (std::uint32_t& latency : table.latencyMs) {
    latency = options.latencyMinMs + static_cast<std::uint32_t>(random() % span);
  }
  return table;
}

std::uint32_t slotAddress(const ServerTable& table, std::uint32_t slot) {
  return slot < table.listed ? kFirstServer + slot : kForeignServerBase + (slot - table.listed + 1);
}

std::uint32_t slotIndex(const ServerTable& table, std::uint32_t slot) {
  return slot < table.listed ? slot : kForeignIndexBase + (slot - table.listed + 1);
}

std::optional<std::uint32_t> slotForAddress(const ServerTable& table, std::uint32_t address) {
  if (address >= kFirstServer && address - kFirstServer < table.ipv4End) {
    return address - kFirstServer;
  }
  std::uint32_t foreign = address - kForeignServerBase;
  if (table.total > table.listed && foreign >= 1 && foreign <= kForeignServers) {
    return table.listed + foreign - 1;
  }
  return std::nullopt;
}

bool slotHasIpv4(const ServerTable& table, std::uint32_t slot) {
  return slot < table.ipv4End || slot >= table.listed;
}

std::uint32_t ipv6Sides(const ServerTable& table) {
  return table.listed - table.ipv6First;
}

bool slotIsSilent(const ServerTable& table, std::uint32_t slot) {
  return slot < table.listed && table.silentEvery > 0 &&
         slot % table.silentEvery == table.silentEvery - 1;
}

void buildSlotReply(std::string& out, const ServerTable& table, std::uint32_t slot) {
  std::uint32_t index = slotIndex(table, slot);
  buildStatusReply(out, index, Hostname{"Sim Server", index});
}

}  // namespace simnet
