// The extended list: what a datagram to a master asks for, and the datagrams of the reply.

#include "simnet/extended_list.h"

#include <numeric>
#include <random>
#include <utility>

#include "simnet/list_datagrams.h"
#include "simnet/protocol.h"

namespace simnet {

constexpr std::size_t kHeaderBytes = 4;  // the four 0xFF bytes

ListRequest readListRequest(std::string_view datagram, std::string_view game) {
  ListRequest request;
  if (!datagram.starts_with(kListRequestPrefix)) {
    return request;
  }
  std::string_view rest = datagram.substr(kHeaderBytes);
  auto nextWord = [&rest]() {
    const std::size_t space = rest.find(' ');
    const std::string_view word = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    return word;
  };
  if (nextWord() != kExtendedListCommand) {
    request.ask = ListAsk::kOld;
    return request;
  }
  if (nextWord() != game) {  // a missing name is the empty word
    request.ask = ListAsk::kWrongGame;
    return request;
  }
  request.ask = ListAsk::kExtended;
  // Bounded by the datagram: every turn takes at least one byte off.
  while (!rest.empty()) {
    const std::string_view word = nextWord();
    request.ipv4 = request.ipv4 || word == "ipv4";
    request.ipv6 = request.ipv6 || word == "ipv6";
  }
  if (!request.ipv4 && !request.ipv6) {
    request.ipv4 = request.ipv6 = true;
  }
  return request;
}

void appendLoopbackIpv6Entry(std::string& datagram, std::uint16_t port) {
  datagram += '/';
  datagram.append(15, '\0');
  datagram += '\1';
  datagram += static_cast<char>(port >> 8);
  datagram += static_cast<char>(port);
}

std::vector<std::string> buildExtendedDatagrams(const ListEntries& entries, std::uint16_t ipv4Port,
                                                bool ipv4, bool ipv6, std::uint64_t orderSeed) {
  const std::size_t v4 = ipv4 ? entries.ipv4.size() : 0;
  const std::size_t v6 = ipv6 ? entries.ipv6Ports.size() : 0;
  // Below v4: an IPv4 entry; from v4 on: an IPv6 one. Shuffled by hand, for the same order
  // with every standard library.
  std::vector<std::uint32_t> order(v4 + v6);
  std::iota(order.begin(), order.end(), 0);
  std::mt19937_64 random(orderSeed);
  for (std::size_t i = order.size(); i > 1; --i) {
    std::swap(order[i - 1], order[random() % i]);
  }
  std::vector<std::string> datagrams;
  std::string datagram(kExtendedListHeader);
  for (const std::uint32_t k : order) {
    const std::size_t size = k < v4 ? kEntryBytes : kIpv6EntryBytes;
    if (datagram.size() + size > kMaxListDatagramBytes) {
      datagrams.push_back(std::exchange(datagram, std::string(kExtendedListHeader)));
    }
    if (k < v4) {
      appendEntry(datagram, entries.ipv4[k], ipv4Port);
    } else {
      appendLoopbackIpv6Entry(datagram, entries.ipv6Ports[k - v4]);
    }
  }
  if (datagram.size() + kEndOfList.size() > kMaxListDatagramBytes) {
    datagrams.push_back(std::exchange(datagram, std::string(kExtendedListHeader)));
  }
  datagram += kEndOfList;
  datagrams.push_back(std::move(datagram));
  return datagrams;
}

}  // namespace simnet
