// How the master splits its list of servers into datagrams.

#include "simnet/list_datagrams.h"

#include <algorithm>
#include <utility>

#include "simnet/protocol.h"

namespace simnet {

void appendEntry(std::string& datagram, std::uint32_t address, std::uint16_t port) {
  // The shifts put the high byte first, which is network order, and each cast keeps only the low
  // eight bits.
  const char entry[kEntryBytes] = {'\\',
                                   static_cast<char>(address >> 24),
                                   static_cast<char>(address >> 16),
                                   static_cast<char>(address >> 8),
                                   static_cast<char>(address),
                                   static_cast<char>(port >> 8),
                                   static_cast<char>(port)};
  datagram.append(entry, sizeof entry);
}

std::vector<std::string> buildListDatagrams(const std::vector<std::uint32_t>& addresses,
                                            std::uint16_t port, std::size_t largeFirst) {
  std::vector<std::string> datagrams;
  std::size_t next = 0;
  auto takeEntries = [&](std::string& datagram, std::size_t count) {
    // `next` is captured by reference, so each call carries on from where the previous datagram
    // stopped.
    for (std::size_t end = next + count; next < end; ++next) {
      appendEntry(datagram, addresses[next], port);
    }
  };
  // When the large datagram takes every entry, it also takes the end mark and nothing else is
  // sent; this includes an empty list.
  if (largeFirst > 0) {
    std::string datagram(kListHeader);
    takeEntries(datagram, std::min(largeFirst, addresses.size()));
    if (next == addresses.size()) {
      datagram += kEndOfList;
      datagrams.push_back(std::move(datagram));
      return datagrams;
    }
    datagrams.push_back(std::move(datagram));
  }
  // Ceiling division over what is left: for example, 400 entries give 3 chunks of 196, 196 and 8,
  // with the mark after the 8.
  std::size_t chunks =
      (addresses.size() - next + kMaxEntriesPerDatagram - 1) / kMaxEntriesPerDatagram;
  bool markPlaced = false;
  for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
    std::string datagram(kListHeader);
    std::size_t count = std::min(kMaxEntriesPerDatagram, addresses.size() - next);
    takeEntries(datagram, count);
    // Only a last chunk with room gets the mark; a full 196-entry chunk would pass the limit with
    // it.
    if (chunk + 1 == chunks && count < kMaxEntriesPerDatagram) {
      datagram += kEndOfList;
      markPlaced = true;
    }
    datagrams.push_back(std::move(datagram));
  }
  // This is reached when the final chunk is full, for example 392 entries as two full chunks, or
  // when there are no chunks at all, and the mark then goes alone.
  if (!markPlaced) {
    datagrams.push_back(std::string(kListHeader) + std::string(kEndOfList));
  }
  return datagrams;
}

}  // namespace simnet
