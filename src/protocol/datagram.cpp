#include "protocol/datagram.h"

#include <cstdint>

namespace {

constexpr std::string_view kEndOfList{"EOT\0\0\0", 6};
constexpr std::size_t kEntrySize = 6;  // address and port, without the separator

}  // namespace

std::optional<Command> splitDatagram(std::string_view datagram) {
  if (datagram.size() < kOutOfBandHeader.size() + 1 || !datagram.starts_with(kOutOfBandHeader)) {
    return std::nullopt;
  }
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
    std::string_view entry = datagram.substr(p, kEntrySize);
    if (entry == kEndOfList) {
      return true;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(entry.data());
    entries.push_back(ipv4Endpoint(bytes, static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5])));
    if (p + kEntrySize == datagram.size() || datagram[p + kEntrySize] != '\\') {
      break;
    }
  }
  return false;
}
