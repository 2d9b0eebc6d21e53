/*
 * Reads received out-of-band datagrams and builds the list requests sent to masters. splitDatagram
 * finds the command word and the index of the byte ending it. The two list readers start from that
 * index and decode fixed-size address entries by position, returning true once the end-of-list
 * mark is seen. extendedListRequest and listRequests build the request texts, whose game word
 * isGameName checks.
 */
#include "protocol/datagram.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// The length is given explicitly because the literal holds zero bytes. At six bytes, the mark is
// the size of one IPv4 entry.
constexpr std::string_view kEndOfList{"EOT\0\0\0", 6};
constexpr std::size_t kEntrySize = 6;  // address and port, without the separator
// 16 address bytes and 2 port bytes.
constexpr std::size_t kIpv6EntrySize = 18;

}  // namespace

std::optional<Command> splitDatagram(std::string_view datagram) {
  if (datagram.size() < kOutOfBandHeader.size() + 1 || !datagram.starts_with(kOutOfBandHeader)) {
    return std::nullopt;
  }
  // An IPv6 entry's tag follows the word directly; the bytes of its address may hold anything.
  if (const std::string_view rest = datagram.substr(kOutOfBandHeader.size());
      rest.starts_with(kExtendedListReplyCommand) &&
      rest.size() > kExtendedListReplyCommand.size() &&
      rest[kExtendedListReplyCommand.size()] == '/') {
    return Command{kExtendedListReplyCommand,
                   kOutOfBandHeader.size() + kExtendedListReplyCommand.size()};
  }
  // For example, "\xFF\xFF\xFF\xFFstatusResponse\n" gives the word "statusResponse" with endIndex
  // 18, the line feed.
  std::size_t end = datagram.find_first_of("\n\\", kOutOfBandHeader.size());
  if (end == std::string_view::npos) {
    return std::nullopt;
  }
  return Command{datagram.substr(kOutOfBandHeader.size(), end - kOutOfBandHeader.size()), end};
}

bool readListEntries(std::string_view datagram, std::size_t endIndex,
                     std::vector<Endpoint>& entries) {
  entries.clear();
  // Only the last datagram of a list ends with the mark; earlier ones end right after the last
  // entry's port, so an entry is taken as soon as its six bytes are there.
  for (std::size_t p = endIndex + 1; p + kEntrySize <= datagram.size(); p += kEntrySize + 1) {
    // p starts one past endIndex, past the byte ending the command. Each step then skips six entry
    // bytes and the backslash after them.
    std::string_view entry = datagram.substr(p, kEntrySize);
    if (entry == kEndOfList) {
      return true;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(entry.data());
    // The port is big-endian in bytes 4 and 5: 0x6D 0x38 gives 27960.
    entries.push_back(ipv4Endpoint(bytes, static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5])));
    // With the datagram's end or any byte other than a backslash after this entry, reading stops
    // and the result is false.
    if (p + kEntrySize == datagram.size() || datagram[p + kEntrySize] != '\\') {
      break;
    }
  }
  return false;
}

bool isGameName(std::string_view name) {
  if (name.empty() || name.size() > kMostGameNameBytes) {
    return false;
  }
  // Only bytes 0x21 to 0x7E pass, so the name stays one word in the request.
  return std::ranges::all_of(name, [](char c) { return c > ' ' && c <= '~'; });
}

std::string extendedListRequest(std::string_view game, AddressFamilies families) {
  std::string request(kOutOfBandHeader);
  request.append("getserversExt ").append(game).append(" 84 empty full");
  // Any other value adds no family word.
  if (families == AddressFamilies::kIpv4) {
    request.append(" ipv4");
  } else if (families == AddressFamilies::kIpv6) {
    request.append(" ipv6");
  }
  return request;
}

std::vector<std::string> listRequests(std::string_view game, AddressFamilies families) {
  std::vector<std::string> requests;
  // For both families, this gives two requests: the old one first, then the IPv6-only extended
  // one.
  if (families != AddressFamilies::kIpv6) {
    requests.emplace_back(kListRequest);
  }
  if (families != AddressFamilies::kIpv4) {
    requests.push_back(extendedListRequest(game, AddressFamilies::kIpv6));
  }
  return requests;
}

bool readExtendedListEntries(std::string_view datagram, std::size_t endIndex,
                             std::vector<Endpoint>& entries) {
  entries.clear();
  // p starts at endIndex itself, since the first entry's tag stands there.
  for (std::size_t p = endIndex; p < datagram.size();) {
    const char tag = datagram[p];
    const std::size_t size = tag == '\\' ? kEntrySize : tag == '/' ? kIpv6EntrySize : 0;
    // p is below the size, so this counts the bytes after the tag without wrapping around.
    if (size == 0 || datagram.size() - p - 1 < size) {
      break;
    }
    const std::string_view entry = datagram.substr(p + 1, size);
    // The mark is looked for only after a backslash tag.
    if (tag == '\\' && entry == kEndOfList) {
      return true;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(entry.data());
    // For both families, the port is the entry's last two bytes, big-endian.
    const auto port = static_cast<std::uint16_t>(bytes[size - 2] << 8 | bytes[size - 1]);
    entries.push_back(tag == '\\' ? ipv4Endpoint(bytes, port) : ipv6Endpoint(bytes, port));
    p += 1 + size;
  }
  return false;
}
