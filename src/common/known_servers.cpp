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

const std::int64_t* ServerTable::find(std::string_view address) const {
  if (slots_.size() == 0) {
    return nullptr;
  }
  const std::uint32_t index = slots_[slotFor(address, hashOf(address))];
  return index == 0 ? nullptr : &entries_[index - 1].seen;
}

std::int64_t* ServerTable::find(std::string_view address) {
  return const_cast<std::int64_t*>(static_cast<const ServerTable&>(*this).find(address));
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
