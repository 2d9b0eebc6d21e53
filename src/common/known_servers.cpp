#include "common/known_servers.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

constexpr std::size_t kReservedEntries = 1 << 16;
constexpr std::size_t kInitialSlots = 1024;

}  // namespace

std::uint32_t ServerTable::hashOf(std::string_view address) const {
  return static_cast<std::uint32_t>(sipHash13(key_, address));
}

std::size_t ServerTable::slotFor(std::string_view address, std::uint32_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t index = slots_[slot];
    if (index == 0) {
      return slot;
    }
    const Entry& entry = entries_[index - 1];
    if (entry.hash == hash && this->address(index - 1) == address) {
      return slot;
    }
  }
}

std::int64_t* ServerTable::find(std::string_view address) {
  if (slots_.size() == 0) {
    return nullptr;
  }
  const std::uint32_t index = slots_[slotFor(address, hashOf(address))];
  return index == 0 ? nullptr : &entries_[index - 1].seen;
}

void ServerTable::add(std::size_t slot, std::string_view address, std::uint32_t hash,
                      std::int64_t seen) {
  entries_.push_back(Entry{text_.size(), static_cast<std::uint32_t>(address.size()), hash, seen});
  text_.append(address);
  slots_[slot] = static_cast<std::uint32_t>(entries_.size());

  // Kept at most half full, so a probe ends after a slot or two.
  if (entries_.size() * 2 > slots_.size()) {
    ZeroedArray<std::uint32_t> grown(slots_.size() * 2);
    const std::size_t mask = grown.size() - 1;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      std::size_t at = entries_[i].hash & mask;
      while (grown[at] != 0) {
        at = (at + 1) & mask;
      }
      grown[at] = static_cast<std::uint32_t>(i + 1);
    }
    slots_ = std::move(grown);
  }
}

std::int64_t& ServerTable::findOrAdd(std::string_view address, std::int64_t seen, bool& added) {
  if (slots_.size() == 0) {
    // Reserved but not touched: the pages cost memory only once used.
    slots_ = ZeroedArray<std::uint32_t>(kInitialSlots);
    entries_.reserve(kReservedEntries);
    text_.reserve(kReservedEntries * sizeof "255.255.255.255:65535");
  }
  const std::uint32_t hash = hashOf(address);
  const std::size_t slot = slotFor(address, hash);
  added = slots_[slot] == 0;
  if (added) {
    add(slot, address, hash, seen);
    return entries_.back().seen;
  }
  return entries_[slots_[slot] - 1].seen;
}

bool ServerTable::insert(std::string_view address, std::int64_t seen) {
  bool added = false;
  findOrAdd(address, seen, added);
  return added;
}

void ServerTable::assign(std::string_view address, std::int64_t seen) {
  bool added = false;
  findOrAdd(address, seen, added) = seen;
}

namespace {

constexpr std::uint64_t kUsed = std::uint64_t{1} << 63;
constexpr std::uint64_t kRequested = std::uint64_t{1} << 62;
constexpr std::uint64_t kListed = std::uint64_t{1} << 61;
constexpr std::uint64_t kAnswered = std::uint64_t{1} << 60;
constexpr std::uint64_t kKeyBits = (std::uint64_t{1} << 48) - 1;

}  // namespace

std::size_t ServerRuns::slotHash(std::uint64_t key) const {
  return static_cast<std::size_t>(sipHash13(key_, key, 6));  // the key's 48 bits
}

std::optional<std::uint64_t> ServerRuns::keyOf(const Endpoint& endpoint) {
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

Endpoint ServerRuns::endpointOf(std::uint64_t key) {
  const auto address = htonl(static_cast<std::uint32_t>(key >> 16));
  std::uint8_t bytes[4];
  std::memcpy(bytes, &address, 4);
  return ipv4Endpoint(bytes, static_cast<std::uint16_t>(key & 0xFFFF));
}

ServerRuns::Slot& ServerRuns::slotFor(std::uint64_t key) {
  // A server is mostly looked up twice in a row (listed, then asked): the second time costs no
  // hash. Slots move only when the table grows.
  if (key == lastKey_) {
    return slots_[lastAt_];
  }
  // Kept at most half full, so a probe ends after a slot or two.
  if ((used_ + 1) * 2 > slots_.size()) {
    lastKey_ = ~std::uint64_t{0};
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
    }
    if ((slot.word & kKeyBits) == key) {
      lastKey_ = key;
      lastAt_ = at;
      return slot;
    }
  }
}

bool ServerRuns::request(std::uint64_t key, std::int64_t at) {
  Slot& slot = slotFor(key);
  if ((slot.word & kRequested) != 0) {
    return false;
  }
  slot.word |= kRequested;
  slot.requestedAt = at;
  return true;
}

void ServerRuns::withdraw(std::uint64_t key) {
  slotFor(key).word &= ~kRequested;
}

bool ServerRuns::list(std::uint64_t key) {
  Slot& slot = slotFor(key);
  if ((slot.word & kListed) != 0) {
    return false;
  }
  slot.word |= kListed;
  ++listed_;
  return true;
}

bool ServerRuns::answer(std::uint64_t key, std::int64_t& requestedAt) {
  Slot& slot = slotFor(key);
  requestedAt = (slot.word & kRequested) != 0 ? slot.requestedAt : kNotRequested;
  if ((slot.word & kAnswered) != 0) {
    return false;
  }
  slot.word |= kAnswered;
  ++answered_;
  return true;
}

std::int64_t recordReply(KnownServers& known, std::optional<std::uint64_t> key,
                         std::string_view sender, std::int64_t now) {
  std::int64_t requestedAt = ServerRuns::kNotRequested;
  if (key) {
    known.runs.answer(*key, requestedAt);
  }
  if (requestedAt != ServerRuns::kNotRequested) {
    known.lastSeen.assign(sender, now);
  } else if (std::int64_t* seen = known.lastSeen.find(sender)) {
    *seen = now;
  }
  return requestedAt;
}
