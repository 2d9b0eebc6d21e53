// Where everyone sits: the simulated network's addresses, all in 127.0.0.0/8.

#ifndef SERVERLIST_TOOLS_SIMNET_ADDRESSES_H_
#define SERVERLIST_TOOLS_SIMNET_ADDRESSES_H_

#include <cstdint>

namespace simnet {

// Addresses as host-order numbers. Every one of them is in 127.0.0.0/8.
inline constexpr std::uint32_t kDefaultMaster = 0x7F000001;      // 127.0.0.1
inline constexpr std::uint32_t kFirstServer = 0x7F010001;        // server i is kFirstServer + i
inline constexpr std::uint32_t kTimedSourceBase = 0x7F020000;    // timed reply k from 127.2.0.(k+1)
inline constexpr std::uint32_t kFloodSource = 0x7F02FD01;        // 127.2.253.1
inline constexpr std::uint32_t kHostileSourceBase = 0x7F02FC00;  // hostile sender j at 127.2.252.j
inline constexpr std::uint32_t kHostileSources = 250;            // j = 1..250
inline constexpr std::uint32_t kJunkSource = 0x7F02FE01;         // junk n from 127.2.254.n
inline constexpr std::uint32_t kForeignListSource = 0x7F02FF01;  // 127.2.255.1
inline constexpr std::uint32_t kForeignServerBase = 0x7F030000;  // foreign server k at 127.3.0.k
inline constexpr std::uint32_t kForeignServers = 5;              // k = 1..5
inline constexpr std::uint32_t kForeignIndexBase = 50000;  // foreign server k answers as 50000+k
// --phantom-listed: listed entry k (from 0) at 127.64.0.0 + 1 + k, where no server sits.
inline constexpr std::uint32_t kPhantomBase = 0x7F400000;  // 127.64.0.0
inline constexpr std::uint32_t kMaxPhantoms = 4'000'000;   // up to 127.125.9.0, within 127/8

}  // namespace simnet

#endif  // SERVERLIST_TOOLS_SIMNET_ADDRESSES_H_
