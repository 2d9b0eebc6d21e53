#ifndef SERVERLIST_COMMON_KNOWN_SERVERS_H_
#define SERVERLIST_COMMON_KNOWN_SERVERS_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// Address text -> last-seen time in Unix seconds; keys are compared as exact byte strings.
// Compact on purpose: a master may list tens of thousands of servers, and a node-based map
// spends more than twice the memory (and page faults) of the entries themselves.
class ServerTable {
 public:
  // The time stored for `address`, or nullptr when it is not a key.
  std::int64_t* find(std::string_view address);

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

  // The slot that holds `address`, or the empty slot where it would go.
  std::size_t slotFor(std::string_view address, std::uint32_t hash) const;
  void add(std::size_t slot, std::string_view address, std::uint32_t hash, std::int64_t seen);

  std::string text_;  // every key, one after the other
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> slots_;  // open addressing: entry index + 1, or 0 when empty
};

// The servers known in this run. Both workers look up and update `lastSeen` under `mutex` and
// send every status request while holding it; `main` reads it without the lock once both
// workers have ended.
struct KnownServers {
  std::mutex mutex;
  ServerTable lastSeen;
};

#endif  // SERVERLIST_COMMON_KNOWN_SERVERS_H_
