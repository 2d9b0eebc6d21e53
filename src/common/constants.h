#ifndef SERVERLIST_COMMON_CONSTANTS_H_
#define SERVERLIST_COMMON_CONSTANTS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>

// The program's fixed settings; the master address on the command line is the only other input.
inline constexpr std::chrono::seconds kReadWindow{5};
inline constexpr std::uint16_t kDefaultMasterPort = 27950;
inline constexpr std::int64_t kCacheLifetime = 86400;  // seconds
inline constexpr std::chrono::milliseconds kQueryPacing{10};
inline constexpr std::size_t kMaxCacheLine = 65536;       // bytes, line feed included
inline constexpr std::size_t kReceiveBufferSize = 32768;  // bytes handled of one datagram

#endif  // SERVERLIST_COMMON_CONSTANTS_H_
