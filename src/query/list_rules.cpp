/*
 * Classifies IPv4 and IPv6 addresses as loopback, private or public, decides whether an address
 * and port can name a server, and refuses a server whose scope ranks nearer than the master's.
 * IPv6 addresses that embed an IPv4 address, either IPv4-mapped or behind the NAT64 well-known
 * prefix, are judged entirely by that IPv4 address. AddressTally counts how often each address was
 * taken, up to a caller's limit, in a linear-probing hash table keyed by SipHash. A
 * default-constructed address marks a free slot, and the table is grown to at least 1024 slots
 * before it is first filled.
 */
#include "query/list_rules.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace {

constexpr std::size_t kInitialSlots = 1024;

// Whether `address` starts with the bytes of `prefix`.
bool startsWith(const Ipv6Bytes& address, std::initializer_list<std::uint8_t> prefix) {
  return std::equal(prefix.begin(), prefix.end(), address.begin());
}

// Whether `address` lies in `network`/`bits`, all in host order.
constexpr bool within(std::uint32_t address, std::uint32_t network, unsigned bits) {
  // `bits` must be 1 to 32. For example, within(0xAC1F0001, 0xAC100000, 12) shifts both values
  // right by 20, giving 0xAC1 on each side, so it is true.
  return (address >> (32 - bits)) == (network >> (32 - bits));
}

}  // namespace

AddressScope scopeOfV4(std::uint32_t address) {
  if (within(address, 0x7F000000, 8)) {
    return AddressScope::kLoopback;
  }
  if (within(address, 0x0A000000, 8) || within(address, 0xAC100000, 12) ||
      within(address, 0xC0A80000, 16) || within(address, 0x64400000, 10) ||
      within(address, 0xA9FE0000, 16)) {
    return AddressScope::kPrivate;
  }
  return AddressScope::kPublic;
}

AddressScope scopeOf(const Endpoint& endpoint) {
  if (endpoint.family() == AF_INET) {
    return scopeOfV4(ntohl(endpoint.address.v4.sin_addr.s_addr));
  }
  // Families other than IPv4 and IPv6 count as public, so they are never refused as too near.
  if (endpoint.family() != AF_INET6) {
    return AddressScope::kPublic;
  }
  Ipv6Bytes address{};
  std::memcpy(address.data(), endpoint.address.v6.sin6_addr.s6_addr, address.size());
  return scopeOfV6(address);
}

std::optional<std::uint32_t> reachedV4(const Ipv6Bytes& address) {
  // ::ffff:0:0/96, and the NAT64 well-known prefix 64:ff9b::/96.
  if (!startsWith(address, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}) &&
      !startsWith(address, {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0})) {
    return std::nullopt;
  }
  // The last four bytes are read big-endian into host order. For example, ::ffff:c000:201 yields
  // 0xC0000201.
  return std::uint32_t{address[12]} << 24 | std::uint32_t{address[13]} << 16 |
         std::uint32_t{address[14]} << 8 | address[15];
}

bool isServerAddress(std::uint32_t address, std::uint16_t port) {
  // Port 0 is rejected, as are the 0/8, 224/4 and 240/4 ranges.
  return port != 0 && !within(address, 0, 8) && !within(address, 0xE0000000, 4) &&
         !within(address, 0xF0000000, 4);
}

Refusal refusalOf(std::uint32_t address, std::uint16_t port, AddressScope masterScope) {
  if (!isServerAddress(address, port)) {
    return Refusal::kNoServer;
  }
  // A server is refused as too near when its scope compares greater than the master's.
  return scopeOfV4(address) > masterScope ? Refusal::kTooNear : Refusal::kNone;
}

AddressScope scopeOfV6(const Ipv6Bytes& address) {
  if (const std::optional<std::uint32_t> v4 = reachedV4(address)) {
    return scopeOfV4(*v4);
  }
  if (address == Ipv6Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}) {
    return AddressScope::kLoopback;
  }
  const bool unique = (address[0] & 0xFE) == 0xFC;                           // fc00::/7
  const bool linkLocal = address[0] == 0xFE && (address[1] & 0xC0) == 0x80;  // fe80::/10
  // 64:ff9b:1::/48, the NAT64 prefix for a network's own translators, which embed its addresses.
  const bool localTranslator = startsWith(address, {0, 0x64, 0xFF, 0x9B, 0, 1});
  return unique || linkLocal || localTranslator ? AddressScope::kPrivate : AddressScope::kPublic;
}

bool isServerAddressV6(const Ipv6Bytes& address, std::uint16_t port) {
  if (const std::optional<std::uint32_t> v4 = reachedV4(address)) {
    return isServerAddress(*v4, port);
  }
  // Outside embedded IPv4, only the all-zero address and ff00::/8 are rejected.
  return port != 0 && address != Ipv6Bytes{} && address[0] != 0xFF;
}

Refusal refusalOfV6(const Ipv6Bytes& address, std::uint16_t port, AddressScope masterScope) {
  if (!isServerAddressV6(address, port)) {
    return Refusal::kNoServer;
  }
  return scopeOfV6(address) > masterScope ? Refusal::kTooNear : Refusal::kNone;
}

template <typename Address>
std::size_t AddressTally<Address>::slotHash(const Address& address) const {
  if constexpr (std::is_same_v<Address, std::uint32_t>) {
    return static_cast<std::size_t>(sipHash13(key_, address, 4));
  } else {
    const std::string_view bytes(reinterpret_cast<const char*>(address.data()), address.size());
    return static_cast<std::size_t>(sipHash13(key_, bytes));
  }
}

template <typename Address>
void AddressTally<Address>::grow() {
  // Sizes start at 1024 and double each time, so they stay powers of two and `& mask` works as a
  // modulo.
  ZeroedArray<Slot> old = std::exchange(
      slots_, ZeroedArray<Slot>(std::max<std::size_t>(kInitialSlots, slots_.size() * 2)));
  const std::size_t mask = slots_.size() - 1;
  // Each old entry is reinserted by its hash under the new mask, because its slot depends on the
  // table size.
  for (const Slot& slot : old) {
    if (slot.address != Address{}) {
      std::size_t at = slotHash(slot.address) & mask;
      while (slots_[at].address != Address{}) {
        at = (at + 1) & mask;
      }
      slots_[at] = slot;
    }
  }
}

template <typename Address>
bool AddressTally<Address>::takeOne(const Address& address, unsigned most) {
  // Kept at most half full, so a probe ends after a slot or two.
  if ((used_ + 1) * 2 > slots_.size()) {
    grow();
  }
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = slotHash(address) & mask;; at = (at + 1) & mask) {
    Slot& slot = slots_[at];
    if (slot.address == Address{}) {
      // With a limit of zero, a new address is not recorded at all, so it also stays absent for
      // countAt.
      if (most == 0) {
        return false;
      }
      slot = Slot{address, 1};
      ++used_;
      return true;
    }
    if (slot.address == address) {
      // The count never exceeds `most`, and a refused take leaves the table unchanged.
      if (slot.count >= most) {
        return false;
      }
      ++slot.count;
      return true;
    }
  }
}

template <typename Address>
unsigned AddressTally<Address>::countAt(const Address& address) const {
  // Before the first takeOne, the table has no slots and every address counts zero.
  if (slots_.size() == 0) {
    return 0;
  }
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = slotHash(address) & mask;; at = (at + 1) & mask) {
    if (slots_[at].address == Address{}) {
      return 0;
    }
    if (slots_[at].address == address) {
      return slots_[at].count;
    }
  }
}

// These explicit instantiations provide the only two address types the template's definitions in
// this file are built for.
template class AddressTally<std::uint32_t>;
template class AddressTally<Ipv6Bytes>;
