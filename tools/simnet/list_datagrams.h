// How the master splits its list of servers into datagrams.

#ifndef SERVERLIST_TOOLS_SIMNET_LIST_DATAGRAMS_H_
#define SERVERLIST_TOOLS_SIMNET_LIST_DATAGRAMS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace simnet {

// Appends one list entry: a backslash, the address and the port, both in network order.
void appendEntry(std::string& datagram, std::uint32_t address, std::uint16_t port);

// Splits a server list the way masters do: the first `largeFirst` entries (if any) in one
// large datagram, the rest in datagrams of at most 196 entries (1394 bytes). Every datagram
// but the last ends right after its last port byte; the last one ends with the end-of-list
// mark, which gets a datagram of its own when the final chunk is full (196 entries and the mark
// would pass 1400 bytes). An empty list is the header and the mark.
std::vector<std::string> buildListDatagrams(const std::vector<std::uint32_t>& addresses,
                                            std::uint16_t port, std::size_t largeFirst);

}  // namespace simnet

#endif  // SERVERLIST_TOOLS_SIMNET_LIST_DATAGRAMS_H_
