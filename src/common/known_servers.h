#ifndef SERVERLIST_COMMON_KNOWN_SERVERS_H_
#define SERVERLIST_COMMON_KNOWN_SERVERS_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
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

// What this run did with each IPv4 server, by its address and port: a server named by a host
// name in one place and by number in another is one server here. Compact for the same reason as
// ServerTable: 16 bytes a slot, at most half of them used, and keys hashed under a key of the
// run's for the same reason.
class ServerRuns {
 public:
  static constexpr std::int64_t kNotRequested = -1;

  explicit ServerRuns(HashKey key = {}) : key_(key) {}

  // The key of an IPv4 endpoint; nothing for another family.
  static std::optional<std::uint64_t> keyOf(const Endpoint& endpoint);
  // The IPv4 endpoint of a key.
  static Endpoint endpointOf(std::uint64_t key);

  // Records that a status request goes to `key` at `at` (nanoseconds on the wall clock); false,
  // changing nothing, when this run has sent it one already.
  bool request(std::uint64_t key, std::int64_t at);
  // Takes back the request recorded for `key`, which did not go out after all (the window
  // closed first): the server counts as not asked.
  void withdraw(std::uint64_t key);
  // Records that the master listed `key`; true the first time.
  bool list(std::uint64_t key);
  // Records a status reply from `key`; true the first time. `requestedAt` is when this run sent
  // it a request, or kNotRequested.
  bool answer(std::uint64_t key, std::int64_t& requestedAt);

  std::size_t listed() const { return listed_; }
  std::size_t answered() const { return answered_; }

 private:
  // All zero when empty, so that the table starts as memory the system hands over zeroed.
  struct Slot {
    std::uint64_t word;        // the key's 48 bits and the flags above them
    std::int64_t requestedAt;  // once the request flag is set
  };
  Slot& slotFor(std::uint64_t key);
  std::size_t slotHash(std::uint64_t key) const;

  HashKey key_;
  ZeroedArray<Slot> slots_;
  std::uint64_t lastKey_ = ~std::uint64_t{0};  // no key: keys have 48 bits
  std::size_t lastAt_ = 0;                     // its slot
  std::size_t used_ = 0;
  std::size_t listed_ = 0;
  std::size_t answered_ = 0;
};

// The servers known in this run. Both workers look up and update `lastSeen` and `runs` under
// `mutex` and send every status request while holding it; `main` reads them without the lock
// once both workers have ended. `main` gives both tables the run's key (randomHashKey); the
// default, a key of zeros, is for tests.
struct KnownServers {
  explicit KnownServers(HashKey key = {}) : lastSeen(key), runs(key) {}

  std::mutex mutex;
  ServerTable lastSeen;
  ServerRuns runs;
};

// Records a status reply from `sender` (its address text; `key` when it is IPv4) that arrived at
// `now` (Unix seconds), with `known.mutex` held: the sender is marked answered, and its time in
// `lastSeen` is set to `now` only when this run sent it a status request or it is a key there
// already (a remembered server, whose time the reply refreshes). A reply that nobody asked for is
// printed, but leaves `lastSeen` as it was: otherwise anyone could fill the cache, and so every
// later run's requests, with addresses of their choosing. Returns when this run sent the sender
// its request (nanoseconds on the wall clock), or ServerRuns::kNotRequested.
std::int64_t recordReply(KnownServers& known, std::optional<std::uint64_t> key,
                         std::string_view sender, std::int64_t now);

#endif  // SERVERLIST_COMMON_KNOWN_SERVERS_H_
