// The bytes of the protocol that the simulated master and servers speak.

#ifndef SERVERLIST_TOOLS_SIMNET_PROTOCOL_H_
#define SERVERLIST_TOOLS_SIMNET_PROTOCOL_H_

#include <cstddef>
#include <string_view>

namespace simnet {

// Out-of-band datagrams start with four 0xFF bytes. (A command starting with a hex digit needs
// its literal split after them, or the last escape would swallow the letters.)
inline constexpr std::string_view kListRequestPrefix = "\xFF\xFF\xFF\xFFgetservers";
inline constexpr std::string_view kStatusRequestPrefix = "\xFF\xFF\xFF\xFFgetstatus";
inline constexpr std::string_view kListHeader = "\xFF\xFF\xFF\xFFgetserversResponse";  // 22 bytes
inline constexpr std::string_view kStatusHeader = "\xFF\xFF\xFF\xFFstatusResponse\n";
inline constexpr std::string_view kEndOfList{"\\EOT\0\0\0", 7};
// The extended list: its request names the game and may name one family; its reply tags each
// entry with its family and holds at most 1400 bytes a datagram.
inline constexpr std::string_view kExtendedListCommand = "getserversExt";
inline constexpr std::string_view kExtendedListHeader =
    "\xFF\xFF\xFF\xFFgetserversExtResponse";  // 25 bytes
inline constexpr std::size_t kMaxListDatagramBytes = 1400;

// A list entry is a backslash, four address bytes and two port bytes, both in network order.
// Masters keep each datagram within 1400 bytes and 196 entries.
inline constexpr std::size_t kEntryBytes = 7;
inline constexpr std::size_t kMaxEntriesPerDatagram = 196;
// An IPv6 entry is a slash, sixteen address bytes and two port bytes.
inline constexpr std::size_t kIpv6EntryBytes = 19;
inline constexpr std::size_t kMaxUdpPayload = 65507;

}  // namespace simnet

#endif  // SERVERLIST_TOOLS_SIMNET_PROTOCOL_H_
