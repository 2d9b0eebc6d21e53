/*
 * Keeps each server's state in an open-addressing hash table. Each index slot holds an entry
 * number plus one and the key's hash. Each entry in the dense array holds a 64-bit word and the
 * last request time. An IPv4 key lives in the word's low 48 bits; an IPv6 key lives in v6_, and
 * the word holds its index there. Lookups probe linearly from the hash, and place finds where a
 * key is or would go for add to fill.
 */
#include "query/server_states.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

constexpr std::size_t kInitialSlots = 1024;
constexpr std::size_t kInitialEntries = 512;
constexpr std::size_t kInitialV6 = 16;

// The word of an entry: the key's 48 bits, then the bits of its state.
constexpr std::uint64_t kKeyBits = (std::uint64_t{1} << 48) - 1;
// Bit 48 marks an IPv6 key, whose low 48 bits are then its index into v6_; bits 49 to 54 are
// flags.
constexpr std::uint64_t kIpv6 = std::uint64_t{1} << 48;
constexpr std::uint64_t kListed = std::uint64_t{1} << 49;
constexpr std::uint64_t kRemembered = std::uint64_t{1} << 50;
constexpr std::uint64_t kNamed = std::uint64_t{1} << 51;
constexpr std::uint64_t kAnswered = std::uint64_t{1} << 52;
constexpr std::uint64_t kAnsweredAgain = std::uint64_t{1} << 53;
constexpr std::uint64_t kUnsendable = std::uint64_t{1} << 54;
// refusal takes bits 55 and 56, values 0 to 3; store masks anything larger away.
constexpr int kRefusalShift = 55;
constexpr std::uint64_t kRefusalBits = std::uint64_t{3} << kRefusalShift;
constexpr int kRequestsShift = 57;
constexpr std::uint64_t kRequestsBits = std::uint64_t{ServerStates::kMostRequests}
                                        << kRequestsShift;
static_assert(kRequestsShift + 4 <= 64 && ServerStates::kMostRequests < 16);

// An array of twice the room, with the first `used` of `old` in it.
template <typename T>
ZeroedArray<T> grown(const ZeroedArray<T>& old, std::size_t used, std::size_t least) {
  // Doubles, or takes `least` when the old array is empty; only the `used` prefix is copied.
  ZeroedArray<T> bigger(std::max(least, old.size() * 2));
  std::copy(old.begin(), old.begin() + used, bigger.begin());
  return bigger;
}

// The bits of an entry's word that `key` gives: an IPv4 address and port, or the IPv6 bit.
std::uint64_t packedOf(const ServerKey& key) {
  if (const std::optional<std::uint32_t> v4 = key.v4()) {
    return std::uint64_t{*v4} << 16 | key.port;
  }
  // The index into v6_ is added on storing; lookups then compare the full key.
  return kIpv6;
}

}  // namespace

std::uint32_t ServerStates::hashOf(const ServerKey& key, std::uint64_t packed) const {
  // An IPv4 server's 48 bits in one block, as they are nearly every key of a run.
  if ((packed & kIpv6) == 0) {
    return static_cast<std::uint32_t>(sipHash13(key_, packed, 6));
  }
  char bytes[sizeof key.address + sizeof key.port];
  std::memcpy(bytes, key.address.data(), sizeof key.address);
  std::memcpy(bytes + sizeof key.address, &key.port, sizeof key.port);
  return static_cast<std::uint32_t>(sipHash13(key_, std::string_view(bytes, sizeof bytes)));
}

bool ServerStates::holds(const Entry& entry, const ServerKey& key, std::uint64_t packed) const {
  if ((packed & kIpv6) == 0) {
    // Compares the 48 key bits and a clear IPv6 bit, not the state bits, so a state change never
    // hides an entry.
    return (entry.word & (kKeyBits | kIpv6)) == packed;
  }
  return (entry.word & kIpv6) != 0 && v6_[entry.word & kKeyBits] == key;
}

std::size_t ServerStates::probe(const ServerKey& key, std::uint64_t packed,
                                std::uint32_t hash) const {
  // The index is a power of two, so & mask wraps the probe.
  const std::size_t mask = index_.size() - 1;
  // Ends because the index is at most half full, so an empty slot is always met.
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const IndexSlot& slot = index_[at];
    // A number of zero marks an empty slot; comparing stored hashes first spares most entry reads.
    if (slot.number == 0 || (slot.hash == hash && holds(entries_[slot.number - 1], key, packed))) {
      return at;
    }
  }
}

void ServerStates::growIndex() {
  ZeroedArray<IndexSlot> old =
      std::exchange(index_, ZeroedArray<IndexSlot>(std::max(kInitialSlots, index_.size() * 2)));
  const std::size_t mask = index_.size() - 1;
  for (const IndexSlot& slot : old) {
    if (slot.number != 0) {
      // Moved with their stored hashes, so no key is hashed again.
      std::size_t at = slot.hash & mask;
      while (index_[at].number != 0) {
        at = (at + 1) & mask;
      }
      index_[at] = slot;
    }
  }
}

std::optional<std::size_t> ServerStates::findSlot(const ServerKey& key) const {
  if (used_ == 0) {
    return std::nullopt;
  }
  const std::uint64_t packed = packedOf(key);
  const std::uint32_t number = index_[probe(key, packed, hashOf(key, packed))].number;
  return number == 0 ? std::nullopt : std::optional<std::size_t>(number - 1);
}

ServerStates::Place ServerStates::place(const ServerKey& key) {
  // Kept at most half full, so a probe ends after a slot or two; grown before the probe, so that
  // the place stays where the key may be added.
  if ((used_ + 1) * 2 > index_.size()) {
    // With 1024 slots, adding the 512th entry fits exactly; the 513th doubles the index to 2048
    // first.
    growIndex();
  }
  Place found;
  found.packed = packedOf(key);
  found.hash = hashOf(key, found.packed);
  found.indexSlot = probe(key, found.packed, found.hash);
  // A nonzero number is the key's entry; otherwise slot stays empty and indexSlot is where add
  // must put it, before any other place or add can move the index.
  if (const std::uint32_t number = index_[found.indexSlot].number; number != 0) {
    found.slot = number - 1;
  }
  return found;
}

std::size_t ServerStates::add(const Place& place, const ServerKey& key) {
  if (used_ == entries_.size()) {
    entries_ = grown(entries_, used_, kInitialEntries);
  }
  std::uint64_t word = place.packed;
  if ((word & kIpv6) != 0) {
    if (v6Used_ == v6_.size()) {
      v6_ = grown(v6_, v6Used_, kInitialV6);
    }
    v6_[v6Used_] = key;
    // The entry's low bits now hold this key's index in v6_.
    word |= v6Used_++;
  }
  entries_[used_] = Entry{word, 0};
  // Stores used_ after the increment: the entry number plus one, so zero stays free to mark an
  // empty slot.
  index_[place.indexSlot] = IndexSlot{static_cast<std::uint32_t>(++used_), place.hash};
  return used_ - 1;
}

std::size_t ServerStates::slotOf(const ServerKey& key) {
  const Place found = place(key);
  return found.slot ? *found.slot : add(found, key);
}

ServerKey ServerStates::keyAt(std::size_t slot) const {
  const std::uint64_t word = entries_[slot].word;
  if ((word & kIpv6) != 0) {
    return v6_[word & kKeyBits];
  }
  // Address above bit 16, port in the low 16 bits.
  return ipv4ServerKey(static_cast<std::uint32_t>(word >> 16 & 0xFFFFFFFF),
                       static_cast<std::uint16_t>(word & 0xFFFF));
}

ServerState ServerStates::at(std::size_t slot) const {
  const Entry& stored = entries_[slot];
  const std::uint64_t word = stored.word;
  ServerState state;
  state.requests = static_cast<std::uint8_t>((word & kRequestsBits) >> kRequestsShift);
  state.listed = (word & kListed) != 0;
  state.remembered = (word & kRemembered) != 0;
  state.named = (word & kNamed) != 0;
  state.answered = (word & kAnswered) != 0;
  state.answeredAgain = (word & kAnsweredAgain) != 0;
  state.unsendable = (word & kUnsendable) != 0;
  state.refusal = static_cast<std::uint8_t>((word & kRefusalBits) >> kRefusalShift);
  state.lastRequestAt = stored.lastRequestAt;
  return state;
}

void ServerStates::store(std::size_t slot, const ServerState& state) {
  Entry& stored = entries_[slot];
  // Requests saturate at kMostRequests rather than spill into other bits.
  const std::uint64_t requests = std::min(state.requests, kMostRequests);
  // Key bits and IPv6 flag are kept; every state bit is rewritten from `state`.
  stored.word = (stored.word & (kKeyBits | kIpv6)) | (state.listed ? kListed : 0) |
                (state.remembered ? kRemembered : 0) | (state.named ? kNamed : 0) |
                (state.answered ? kAnswered : 0) | (state.answeredAgain ? kAnsweredAgain : 0) |
                (state.unsendable ? kUnsendable : 0) |
                (std::uint64_t{state.refusal} << kRefusalShift & kRefusalBits) |
                requests << kRequestsShift;
  stored.lastRequestAt = state.lastRequestAt;
}

ServerState ServerStates::get(const ServerKey& key) const {
  const std::optional<std::size_t> slot = findSlot(key);
  // An unknown key reads as a default state and is not added; set adds it.
  return slot ? at(*slot) : ServerState{};
}

void ServerStates::set(const ServerKey& key, const ServerState& state) {
  store(slotOf(key), state);
}
