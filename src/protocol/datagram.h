#ifndef SERVERLIST_PROTOCOL_DATAGRAM_H_
#define SERVERLIST_PROTOCOL_DATAGRAM_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/endpoint.h"

// Out-of-band datagrams: four 0xFF bytes, then a command word in ASCII. No length field and no
// terminator: the datagram's own length bounds it.
inline constexpr std::string_view kOutOfBandHeader{"\xFF\xFF\xFF\xFF", 4};
inline constexpr std::string_view kListRequest{"\xFF\xFF\xFF\xFFgetservers 84 full empty\n", 29};
inline constexpr std::string_view kStatusRequest{"\xFF\xFF\xFF\xFFgetstatus\n", 14};

inline constexpr std::string_view kListReplyCommand = "getserversResponse";
inline constexpr std::string_view kStatusReplyCommand = "statusResponse";
inline constexpr std::string_view kExtendedListReplyCommand = "getserversExtResponse";

// A received datagram's command word (possibly empty) and the index of the byte that ends it.
struct Command {
  std::string_view word;
  std::size_t endIndex = 0;
};

// Finds the command of a received datagram: fewer than five bytes, a header that is not four
// 0xFF bytes, or no line feed or backslash from offset 4 on gives nothing. The one exception is
// an extended list reply whose first entry is IPv6: "getserversExtResponse/" gives that word,
// ending at the '/', which may have no line feed or backslash after it.
std::optional<Command> splitDatagram(std::string_view datagram);

// Reads the servers of a list reply whose command ends at `endIndex`, by position, into
// `entries` (cleared first). An entry is six bytes of address and port; a backslash after an
// entry means another may follow. The mark "EOT\0\0\0" where an entry would start ends the list:
// true when the datagram holds it, as a master's last datagram does.
bool readListEntries(std::string_view datagram, std::size_t endIndex,
                     std::vector<Endpoint>& entries);

// The extended list. Its request names the game as its master knows it (case-sensitive; a wrong
// name gets no reply at all) and may restrict the list to one family; its reply tags each entry
// with its family, so one list may hold both.

// Game names that the request can carry as one word: 1 to kMostGameNameBytes printable ASCII
// bytes, no space.
inline constexpr std::size_t kMostGameNameBytes = 64;
bool isGameName(std::string_view name);

// "\xFF\xFF\xFF\xFFgetserversExt GAME 84 empty full", then " ipv4" or " ipv6" for one family,
// with no line feed: a master would read one as part of the last word. `game` must be a
// game name.
std::string extendedListRequest(std::string_view game, AddressFamilies families);

// The list requests a run sends each master, in order, for the families it asks: the old request
// for the IPv4 servers (which every master answers), and the extended one for IPv6 only, so that
// no IPv4 server comes twice. `game` must be a game name.
std::vector<std::string> listRequests(std::string_view game, AddressFamilies families);

// Reads the servers of an extended list reply, whose command ends at `endIndex` (where the first
// entry's tag stands), into `entries` (cleared first). Each entry is a tag and the address and
// port bytes: '\\' and 6 bytes for IPv4, '/' and 18 for IPv6. "\\EOT\0\0\0" where a tag stands
// ends the list: true when the datagram holds it. Any other tag, or an entry cut short, ends what
// is taken from the datagram.
bool readExtendedListEntries(std::string_view datagram, std::size_t endIndex,
                             std::vector<Endpoint>& entries);

#endif  // SERVERLIST_PROTOCOL_DATAGRAM_H_
