#include "query/list_rules.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

constexpr std::size_t kInitialSlots = 1024;

// Whether `address` lies in `network`/`bits`, all in host order.
constexpr bool within(std::uint32_t address, std::uint32_t network, unsigned bits) {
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
  if (endpoint.family() != AF_INET6) {
    return AddressScope::kPublic;
  }
  const in6_addr& address = endpoint.address.v6.sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&address)) {
    std::uint32_t v4 = 0;
    std::memcpy(&v4, address.s6_addr + 12, 4);
    return scopeOfV4(ntohl(v4));
  }
  if (IN6_IS_ADDR_LOOPBACK(&address)) {
    return AddressScope::kLoopback;
  }
  const bool unique = (address.s6_addr[0] & 0xFE) == 0xFC;  // fc00::/7
  return unique || IN6_IS_ADDR_LINKLOCAL(&address) ? AddressScope::kPrivate : AddressScope::kPublic;
}

bool isServerAddress(std::uint32_t address, std::uint16_t port) {
  return port != 0 && !within(address, 0, 8) && !within(address, 0xE0000000, 4) &&
         !within(address, 0xF0000000, 4);
}

Refusal refusalOf(std::uint32_t address, std::uint16_t port, AddressScope masterScope) {
  if (!isServerAddress(address, port)) {
    return Refusal::kNoServer;
  }
  return scopeOfV4(address) > masterScope ? Refusal::kTooNear : Refusal::kNone;
}

std::size_t AddressCounts::slotHash(std::uint32_t address) const {
  return static_cast<std::size_t>(sipHash13(key_, address, 4));
}

void AddressCounts::grow() {
  ZeroedArray<Slot> old = std::exchange(
      slots_, ZeroedArray<Slot>(std::max<std::size_t>(kInitialSlots, slots_.size() * 2)));
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.address != 0) {
      std::size_t at = slotHash(slot.address) & mask;
      while (slots_[at].address != 0) {
        at = (at + 1) & mask;
      }
      slots_[at] = slot;
    }
  }
}

bool AddressCounts::takeOne(std::uint32_t address, unsigned most) {
  // Kept at most half full, so a probe ends after a slot or two.
  if ((used_ + 1) * 2 > slots_.size()) {
    grow();
  }
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = slotHash(address) & mask;; at = (at + 1) & mask) {
    Slot& slot = slots_[at];
    if (slot.address == 0) {
      if (most == 0) {
        return false;
      }
      slot = Slot{address, 1};
      ++used_;
      return true;
    }
    if (slot.address == address) {
      if (slot.count >= most) {
        return false;
      }
      ++slot.count;
      return true;
    }
  }
}

unsigned AddressCounts::countAt(std::uint32_t address) const {
  if (slots_.size() == 0) {
    return 0;
  }
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = slotHash(address) & mask;; at = (at + 1) & mask) {
    if (slots_[at].address == 0) {
      return 0;
    }
    if (slots_[at].address == address) {
      return slots_[at].count;
    }
  }
}
