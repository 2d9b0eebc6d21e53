#include "query/server_states.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

constexpr std::size_t kInitialSlots = 1024;

constexpr std::uint16_t kUsed = 1 << 0;
constexpr std::uint16_t kListed = 1 << 1;
constexpr std::uint16_t kRemembered = 1 << 2;
constexpr std::uint16_t kNamed = 1 << 3;
constexpr std::uint16_t kAnswered = 1 << 4;
constexpr std::uint16_t kAnsweredAgain = 1 << 5;
constexpr std::uint16_t kUnsendable = 1 << 6;
constexpr int kRefusalShift = 7;
constexpr std::uint16_t kRefusalBits = 3 << kRefusalShift;

}  // namespace

std::size_t ServerStates::slotHash(const ServerKey& key) const {
  // An IPv4 server's 48 bits in one block, as they are nearly every key of a run.
  if (const std::optional<std::uint32_t> v4 = key.v4()) {
    return static_cast<std::size_t>(sipHash13(key_, std::uint64_t{*v4} << 16 | key.port, 6));
  }
  char bytes[sizeof key.address + sizeof key.port];
  std::memcpy(bytes, key.address.data(), sizeof key.address);
  std::memcpy(bytes + sizeof key.address, &key.port, sizeof key.port);
  return static_cast<std::size_t>(sipHash13(key_, std::string_view(bytes, sizeof bytes)));
}

std::optional<std::size_t> ServerStates::findSlot(const ServerKey& key) const {
  if (slots_.size() == 0) {
    return std::nullopt;
  }
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = slotHash(key) & mask;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.flags == 0) {
      return std::nullopt;
    }
    if (holds(slot, key)) {
      return at;
    }
  }
}

std::size_t ServerStates::slotOf(const ServerKey& key) {
  // Kept at most half full, so a probe ends after a slot or two.
  if ((used_ + 1) * 2 > slots_.size()) {
    ZeroedArray<Slot> old = std::exchange(
        slots_, ZeroedArray<Slot>(std::max<std::size_t>(kInitialSlots, slots_.size() * 2)));
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.flags != 0) {
        std::size_t at = slotHash(ServerKey{slot.address, slot.port}) & mask;
        while (slots_[at].flags != 0) {
          at = (at + 1) & mask;
        }
        slots_[at] = slot;
      }
    }
  }
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = slotHash(key) & mask;; at = (at + 1) & mask) {
    Slot& slot = slots_[at];
    if (slot.flags == 0) {
      slot.address = key.address;
      slot.port = key.port;
      slot.flags = kUsed;
      ++used_;
      return at;
    }
    if (holds(slot, key)) {
      return at;
    }
  }
}

ServerState ServerStates::at(std::size_t slot) const {
  const Slot& stored = slots_[slot];
  const std::uint16_t flags = stored.flags;
  ServerState state;
  state.requests = stored.requests;
  state.listed = (flags & kListed) != 0;
  state.remembered = (flags & kRemembered) != 0;
  state.named = (flags & kNamed) != 0;
  state.answered = (flags & kAnswered) != 0;
  state.answeredAgain = (flags & kAnsweredAgain) != 0;
  state.unsendable = (flags & kUnsendable) != 0;
  state.refusal = static_cast<std::uint8_t>((flags & kRefusalBits) >> kRefusalShift);
  state.lastRequestAt = stored.lastRequestAt;
  return state;
}

void ServerStates::store(std::size_t slot, const ServerState& state) {
  Slot& stored = slots_[slot];
  stored.requests = std::min(state.requests, kMostRequests);
  stored.flags = static_cast<std::uint16_t>(
      kUsed | (state.listed ? kListed : 0) | (state.remembered ? kRemembered : 0) |
      (state.named ? kNamed : 0) | (state.answered ? kAnswered : 0) |
      (state.answeredAgain ? kAnsweredAgain : 0) | (state.unsendable ? kUnsendable : 0) |
      (state.refusal << kRefusalShift & kRefusalBits));
  stored.lastRequestAt = state.lastRequestAt;
}

ServerState ServerStates::get(const ServerKey& key) const {
  const std::optional<std::size_t> slot = findSlot(key);
  return slot ? at(*slot) : ServerState{};
}

void ServerStates::set(const ServerKey& key, const ServerState& state) {
  store(slotOf(key), state);
}
