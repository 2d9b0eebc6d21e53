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
// spends more than twice the memory (and page faults) of the entries themselves. Keys are hashed
// with SipHash-1-3 under `key`, one per run, since senders and lists choose them: with a hash
// known in advance, forged senders could pick addresses whose probes run into each other.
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
  std::size_t size() const { return entries_.size(); }
  std::string_view address(std::size_t i) const {
    return std::string_view(text_).substr(entries_[i].offset, entries_[i].length);
  }
  std::int64_t seen(std::size_t i) const { return entries_[i].seen; }

 private:
  struct Entry {
    std::size_t offset;  // of the key in text_
    std::uint32_t length;
    std::uint32_t hash;
    std::int64_t seen;
  };

  std::uint32_t hashOf(std::string_view address) const;
  // The slot that holds `address`, or the empty slot where it would go.
  std::size_t slotFor(std::string_view address, std::uint32_t hash) const;
  // The time stored for `address`, which is added with `seen` when it is not yet a key.
  std::int64_t& findOrAdd(std::string_view address, std::int64_t seen, bool& added);
  void add(std::size_t slot, std::string_view address, std::uint32_t hash, std::int64_t seen);

  HashKey key_;
  std::string text_;  // every key, one after the other
  std::vector<Entry> entries_;
  ZeroedArray<std::uint32_t> slots_;  // open addressing: entry index + 1, or 0 when empty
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
