// The extended list: what a datagram to a master asks for, and the datagrams of the reply.

#ifndef SERVERLIST_TOOLS_SIMNET_EXTENDED_LIST_H_
#define SERVERLIST_TOOLS_SIMNET_EXTENDED_LIST_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace simnet {

// What a datagram to a master asks for.
enum class ListAsk : std::uint8_t {
  kNone,       // no list request: ignored
  kOld,        // anything else that starts with "getservers": the IPv4 list, as ever
  kExtended,   // "getserversExt" for this master's game
  kWrongGame,  // "getserversExt" without this master's game: silence
};

// A list request read: which list, and for the extended one which families.
struct ListRequest {
  ListAsk ask = ListAsk::kNone;
  bool ipv4 = false;
  bool ipv6 = false;
};

// Reads a datagram to a master whose game is `game`. The extended request's words are split at
// single spaces: "getserversExt", the game's name (exact, case and all), then any words, of which
// "ipv4" and "ipv6" each ask for that family; with neither, both come. A line feed sticks to the
// word before it, so "ipv6\n" is an unknown word, and a first word other than "getserversExt"
// (such as "getserversExt\n") is the old request.
ListRequest readListRequest(std::string_view datagram, std::string_view game);

// The servers that one master lists: IPv4 ones on the shared server port, IPv6 ones on ::1 each
// on a port of its own.
struct ListEntries {
  std::vector<std::uint32_t> ipv4;  // host order
  std::vector<std::uint16_t> ipv6Ports;
};

// An IPv6 entry for [::1]:port: a slash, the sixteen address bytes and the port.
void appendLoopbackIpv6Entry(std::string& datagram, std::uint16_t port);

// The extended reply for the families asked: the entries in an order drawn from `orderSeed`,
// packed into datagrams of at most 1400 bytes, each starting with the 25-byte header. The end
// mark follows the last entry in the last datagram, or alone in a datagram of its own when it
// would not fit there. An empty list is the header and the mark.
std::vector<std::string> buildExtendedDatagrams(const ListEntries& entries, std::uint16_t ipv4Port,
                                                bool ipv4, bool ipv6, std::uint64_t orderSeed);

}  // namespace simnet

#endif  // SERVERLIST_TOOLS_SIMNET_EXTENDED_LIST_H_
