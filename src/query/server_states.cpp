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
constexpr std::uint64_t kAnsweredAgain = std::uint64_t{1} << 57;
constexpr std::uint64_t kUnsendable = std::uint64_t{1} << 58;
constexpr int kRefusalShift = 52;
constexpr std::uint64_t kRefusalBits = std::uint64_t{3} << kRefusalShift;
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

std::optional<std::size_t> ServerStates::findSlot(std::uint64_t key) const {
  if (slots_.size() == 0) {
    return std::nullopt;
  }
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = slotHash(key) & mask;; at = (at + 1) & mask) {
    const std::uint64_t word = slots_[at].word;
    if (word == 0) {
      return std::nullopt;
    }
    if ((word & kKeyBits) == key) {
      return at;
    }
  }
}

std::size_t ServerStates::slotOf(std::uint64_t key) {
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
      return at;
    }
    if ((slot.word & kKeyBits) == key) {
      return at;
    }
  }
}

ServerState ServerStates::at(std::size_t slot) const {
  const std::uint64_t word = slots_[slot].word;
  ServerState state;
  state.requests = static_cast<std::uint8_t>((word & kRequestsBits) >> kRequestsShift);
  state.listed = (word & kListed) != 0;
  state.remembered = (word & kRemembered) != 0;
  state.named = (word & kNamed) != 0;
  state.answered = (word & kAnswered) != 0;
  state.answeredAgain = (word & kAnsweredAgain) != 0;
  state.unsendable = (word & kUnsendable) != 0;
  state.refusal = static_cast<std::uint8_t>((word & kRefusalBits) >> kRefusalShift);
  state.lastRequestAt = slots_[slot].lastRequestAt;
  return state;
}

void ServerStates::store(std::size_t slot, const ServerState& state) {
  Slot& stored = slots_[slot];
  const std::uint64_t requests = std::min(state.requests, kMostRequests);
  stored.word = kUsed | (stored.word & kKeyBits) | requests << kRequestsShift |
                (state.listed ? kListed : 0) | (state.remembered ? kRemembered : 0) |
                (state.named ? kNamed : 0) | (state.answered ? kAnswered : 0) |
                (state.answeredAgain ? kAnsweredAgain : 0) |
                (state.unsendable ? kUnsendable : 0) |
                (std::uint64_t{state.refusal} << kRefusalShift & kRefusalBits);
  stored.lastRequestAt = state.lastRequestAt;
}

ServerState ServerStates::get(std::uint64_t key) const {
  const std::optional<std::size_t> slot = findSlot(key);
  return slot ? at(*slot) : ServerState{};
}

void ServerStates::set(std::uint64_t key, const ServerState& state) {
  store(slotOf(key), state);
}
