#include "query/server_states.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

constexpr std::size_t kInitialSlots = 1024;

constexpr std::uint64_t kUsed = std::uint64_t{1} << 63;
constexpr std::uint64_t kListed = std::uint64_t{1} << 62;
constexpr std::uint64_t kRemembered = std::uint64_t{1} << 61;
constexpr std::uint64_t kNamed = std::uint64_t{1} << 60;
constexpr std::uint64_t kAnswered = std::uint64_t{1} << 59;
constexpr int kRequestsShift = 48;
constexpr std::uint64_t kRequestsBits = std::uint64_t{15} << kRequestsShift;
constexpr std::uint64_t kKeyBits = (std::uint64_t{1} << 48) - 1;

}  // namespace

std::size_t ServerStates::slotHash(std::uint64_t key) const {
  return static_cast<std::size_t>(sipHash13(key_, key, 6));  // the key's 48 bits
}

std::optional<std::uint64_t> serverKeyOf(const Endpoint& endpoint) {
  std::uint32_t address = 0;
  if (endpoint.family() == AF_INET) {
    address = ntohl(endpoint.address.v4.sin_addr.s_addr);
  } else if (endpoint.family() == AF_INET6 &&
             IN6_IS_ADDR_V4MAPPED(&endpoint.address.v6.sin6_addr)) {
    // How a dual-stack socket reports an IPv4 sender.
    std::memcpy(&address, endpoint.address.v6.sin6_addr.s6_addr + 12, 4);
    address = ntohl(address);
  } else {
    return std::nullopt;
  }
  return std::uint64_t{address} << 16 | endpoint.port();
}

Endpoint endpointOfServerKey(std::uint64_t key) {
  const auto address = htonl(static_cast<std::uint32_t>(key >> 16));
  std::uint8_t bytes[4];
  std::memcpy(bytes, &address, 4);
  return ipv4Endpoint(bytes, static_cast<std::uint16_t>(key & 0xFFFF));
}

const ServerStates::Slot* ServerStates::find(std::uint64_t key) const {
  if (slots_.size() == 0) {
    return nullptr;
  }
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = slotHash(key) & mask;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.word == 0) {
      return nullptr;
    }
    if ((slot.word & kKeyBits) == key) {
      return &slot;
    }
  }
}

ServerStates::Slot& ServerStates::findOrAdd(std::uint64_t key) {
  // Kept at most half full, so a probe ends after a slot or two.
  if ((used_ + 1) * 2 > slots_.size()) {
    ZeroedArray<Slot> old = std::exchange(
        slots_, ZeroedArray<Slot>(std::max<std::size_t>(kInitialSlots, slots_.size() * 2)));
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.word != 0) {
        std::size_t at = slotHash(slot.word & kKeyBits) & mask;
        while (slots_[at].word != 0) {
          at = (at + 1) & mask;
        }
        slots_[at] = slot;
      }
    }
  }
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = slotHash(key) & mask;; at = (at + 1) & mask) {
    Slot& slot = slots_[at];
    if (slot.word == 0) {
      slot.word = kUsed | key;
      ++used_;
      return slot;
    }
    if ((slot.word & kKeyBits) == key) {
      return slot;
    }
  }
}

ServerState ServerStates::get(std::uint64_t key) const {
  const Slot* slot = find(key);
  if (slot == nullptr) {
    return ServerState{};
  }
  ServerState state;
  state.requests = static_cast<std::uint8_t>((slot->word & kRequestsBits) >> kRequestsShift);
  state.listed = (slot->word & kListed) != 0;
  state.remembered = (slot->word & kRemembered) != 0;
  state.named = (slot->word & kNamed) != 0;
  state.answered = (slot->word & kAnswered) != 0;
  state.lastRequestAt = slot->lastRequestAt;
  return state;
}

void ServerStates::set(std::uint64_t key, const ServerState& state) {
  Slot& slot = findOrAdd(key);
  const std::uint64_t requests = std::min(state.requests, kMostRequests);
  slot.word = kUsed | (key & kKeyBits) | requests << kRequestsShift | (state.listed ? kListed : 0) |
              (state.remembered ? kRemembered : 0) | (state.named ? kNamed : 0) |
              (state.answered ? kAnswered : 0);
  slot.lastRequestAt = state.lastRequestAt;
}
