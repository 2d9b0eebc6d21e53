#ifndef SERVERLIST_COMMON_CONSTANTS_H_
#define SERVERLIST_COMMON_CONSTANTS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>

// The program's fixed settings; the master address on the command line is the only other input.
inline constexpr std::chrono::seconds kReadWindow{5};
inline constexpr std::uint16_t kDefaultMasterPort = 27950;
inline constexpr std::int64_t kCacheLifetime = 86400;     // seconds
inline constexpr std::size_t kMaxCacheLine = 65536;       // bytes, line feed included
inline constexpr std::size_t kReceiveBufferSize = 32768;  // bytes handled of one datagram

// The socket's receive queue. Every listed server may answer while the status requests are still
// going out, and the kernel charges each queued datagram about 2.3 KB whatever its size: this
// holds the replies of a list of about 60,000 servers that all answer at once.
inline constexpr int kSocketReceiveQueue = 64 << 20;  // bytes asked for; the kernel doubles it

// Where the system grants less (an ordinary user gets net.core.rmem_max, usually 212,992 bytes:
// room for about 184 datagrams), the master's list datagrams are spread over this many sockets
// of their own on the same port, each with such a queue: a near master sends a 50,000-server
// list as 256 datagrams within half a millisecond. Three hold a list of about 100,000 servers.
inline constexpr std::size_t kListSockets = 3;

// Output that the reader of standard output has not taken yet waits in memory up to this much;
// only beyond it does receiving wait for the reader. About 300,000 reports.
inline constexpr std::size_t kPendingOutputLimit = std::size_t{256} << 20;

#endif  // SERVERLIST_COMMON_CONSTANTS_H_
