#ifndef SERVERLIST_PROTOCOL_DATAGRAM_H_
#define SERVERLIST_PROTOCOL_DATAGRAM_H_

#include <cstddef>
#include <optional>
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

// A received datagram's command word (possibly empty) and the index of the byte that ends it.
struct Command {
  std::string_view word;
  std::size_t endIndex = 0;
};

// Finds the command of a received datagram: fewer than five bytes, a header that is not four
// 0xFF bytes, or no line feed or backslash from offset 4 on gives nothing.
std::optional<Command> splitDatagram(std::string_view datagram);

// Reads the servers of a list reply whose command ends at `endIndex`, by position, into
// `entries` (cleared first). An entry is six bytes of address and port; a backslash after an
// entry means another may follow. The mark "EOT\0\0\0" where an entry would start ends the list:
// true when the datagram holds it, as a master's last datagram does.
bool readListEntries(std::string_view datagram, std::size_t endIndex,
                     std::vector<Endpoint>& entries);

#endif  // SERVERLIST_PROTOCOL_DATAGRAM_H_
