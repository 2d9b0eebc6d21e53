#ifndef SERVERLIST_COMMON_KNOWN_SERVERS_H_
#define SERVERLIST_COMMON_KNOWN_SERVERS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/endpoint.h"
#include "common/siphash.h"
#include "common/zeroed_array.h"

// Address text -> last-seen time in Unix seconds; keys are compared as exact byte strings.
// Compact on purpose: a master may list tens of thousands of servers, and a node-based map
// spends more than twice the memory (and page faults) of the entries themselves. Each entry is
// one record of 8-byte words, its time, its key's hash and length and its text, one after the
// other in the order they were added, and the hash table's 4-byte slots say where a record
// begins: a look-up that finds its key reads one slot and one record, whose time sits beside its
// text. Keys are hashed with SipHash-1-3 under `key`, one per run,
// since senders and lists choose them: with a hash known in advance, forged senders could pick
// addresses whose probes run into each other.
class ServerTable {
 public:
  explicit ServerTable(HashKey key = {}) : key_(key) {}

  // The time stored for `address`, or nullptr when it is not a key.
  std::int64_t* find(std::string_view address);
  const std::int64_t* find(std::string_view address) const;

  // Adds `address` with `seen` unless it is already a key; true when it was added.
  bool insert(std::string_view address, std::int64_t seen);

  // Sets the time of `address`, adding it when it is not yet a key.
  void assign(std::string_view address, std::int64_t seen);

  // Entries in the order they were added.
  std::size_t size() const { return records_.size(); }
  std::string_view address(std::size_t i) const { return textOf(records_[i]); }
  std::int64_t seen(std::size_t i) const { return words_[records_[i]]; }

 private:
  std::uint32_t hashOf(std::string_view address) const;
  // A record's second word: its key's hash above, the length of its text below.
  static std::uint32_t hashIn(std::int64_t word) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(word) >> 32);
  }
  std::string_view textOf(std::size_t record) const {
    return std::string_view(reinterpret_cast<const char*>(words_.data() + record + 2),
                            static_cast<std::uint32_t>(words_[record + 1]));
  }
  // The slot that holds `address`, or the empty slot where it would go.
  std::size_t slotFor(std::string_view address, std::uint32_t hash) const;
  // The time stored for `address`, which is added with `seen` when it is not yet a key.
  std::int64_t& findOrAdd(std::string_view address, std::int64_t seen, bool& added);
  void add(std::size_t slot, std::string_view address, std::uint32_t hash, std::int64_t seen);

  HashKey key_;
  // The records: the time, the hash and length, then the text, padded to a whole word.
  std::vector<std::int64_t> words_;
  std::vector<std::uint32_t> records_;  // each entry's first word, in the order they came
  // Open addressing, at most half of them used: a record's first word + 1, or 0 when empty.
  ZeroedArray<std::uint32_t> slots_;
};

// The servers known in this run, by the text that names them, for the cache file. During the
// run the table is shared by the receiver and the loader, under the lock of the run's state,
// which holds it; the save reads it once both are done. A run gives the tables its own key
// (randomHashKey); the default, a key of zeros, is for tests.
struct KnownServers {
  explicit KnownServers(HashKey key = {}) : lastSeen(key), forgotten(key) {}

  ServerTable lastSeen;
  // The lines of the cache file that the loader dropped, names that do not exist, with their
  // times: the save, which reads the file again, takes them back only when they are newer.
  ServerTable forgotten;
};

#endif  // SERVERLIST_COMMON_KNOWN_SERVERS_H_
