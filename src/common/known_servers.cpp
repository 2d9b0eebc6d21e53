/*
 * Implements ServerTable, an open-addressing index over one flat vector of records. insert and
 * assign both go through findOrAdd, which hashes the text with SipHash under the table's key and
 * probes linearly from `hash & mask` in slotFor. It either returns the time word of the record it
 * finds or has add append a new record, and add doubles and rebuilds the slots once more than half
 * are used. Records never move or go away, so records_ keeps insertion order for size(), address()
 * and seen().
 */
#include "common/known_servers.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// Capacity reserved at first use, so up to this many entries never reallocate words_ or records_.
constexpr std::size_t kReservedEntries = 1 << 16;
// The words of a record of "255.255.255.255:65535": its time, its length and three of text.
constexpr std::size_t kReservedWordsPerEntry = 5;
// A power of two, which the mask in slotFor needs; doubling keeps it one.
constexpr std::size_t kInitialSlots = 1024;

}  // namespace

std::uint32_t ServerTable::hashOf(std::string_view address) const {
  // Only the low 32 bits of the 64-bit hash are kept, the part stored in a record's second word.
  return static_cast<std::uint32_t>(sipHash13(key_, address));
}

std::size_t ServerTable::slotFor(std::string_view address, std::uint32_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  // The loop always ends because the table is kept at most half full, so an empty slot exists. The
  // stored hash is compared before the text, so most other records are skipped without reading
  // their text.
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t record = slots_[slot];
    if (record == 0) {
      return slot;
    }
    const std::size_t first = record - 1;
    if (hashIn(words_[first + 1]) == hash && textOf(first) == address) {
      return slot;
    }
  }
}

const std::int64_t* ServerTable::find(std::string_view address) const {
  // An untouched table has no slots, and `size() - 1` would wrap in slotFor.
  if (slots_.size() == 0) {
    return nullptr;
  }
  const std::uint32_t record = slots_[slotFor(address, hashOf(address))];
  return record == 0 ? nullptr : &words_[record - 1];
}

std::int64_t* ServerTable::find(std::string_view address) {
  return const_cast<std::int64_t*>(static_cast<const ServerTable&>(*this).find(address));
}

void ServerTable::add(std::size_t slot, std::string_view address, std::uint32_t hash,
                      std::int64_t seen) {
  const std::size_t record = words_.size();
  words_.push_back(seen);
  words_.push_back(static_cast<std::int64_t>(std::uint64_t{hash} << 32 | address.size()));
  for (std::size_t at = 0; at < address.size(); at += sizeof(std::int64_t)) {
    std::int64_t word = 0;
    std::memcpy(&word, address.data() + at, std::min(sizeof word, address.size() - at));
    words_.push_back(word);
  }
  records_.push_back(static_cast<std::uint32_t>(record));
  // Stored as first word + 1, so that a record at word 0 is not read as an empty slot.
  slots_[slot] = static_cast<std::uint32_t>(record + 1);

  // Kept at most half full, so a probe ends after a slot or two.
  if (records_.size() * 2 > slots_.size()) {
    // The new slots are filled from records_ in insertion order, with each hash read back from its
    // record, so no text is hashed again.
    ZeroedArray<std::uint32_t> grown(slots_.size() * 2);
    const std::size_t mask = grown.size() - 1;
    for (const std::uint32_t first : records_) {
      std::size_t at = hashIn(words_[first + 1]) & mask;
      while (grown[at] != 0) {
        at = (at + 1) & mask;
      }
      grown[at] = first + 1;
    }
    slots_ = std::move(grown);
  }
}

std::int64_t& ServerTable::findOrAdd(std::string_view address, std::int64_t seen, bool& added) {
  if (slots_.size() == 0) {
    // Reserved but not touched: the pages cost memory only once used.
    slots_ = ZeroedArray<std::uint32_t>(kInitialSlots);
    records_.reserve(kReservedEntries);
    words_.reserve(kReservedEntries * kReservedWordsPerEntry);
  }
  const std::uint32_t hash = hashOf(address);
  const std::size_t slot = slotFor(address, hash);
  added = slots_[slot] == 0;
  if (added) {
    add(slot, address, hash, seen);  // which may move the slots
    // add may have rebuilt the slots, leaving `slot` stale, so the new record is found through
    // records_.back() instead.
    return words_[records_.back()];
  }
  return words_[slots_[slot] - 1];
}

bool ServerTable::insert(std::string_view address, std::int64_t seen) {
  bool added = false;
  findOrAdd(address, seen, added);
  return added;
}

void ServerTable::assign(std::string_view address, std::int64_t seen) {
  bool added = false;
  // When the address was just added, its record already holds `seen`, and writing it again changes
  // nothing.
  findOrAdd(address, seen, added) = seen;
}
