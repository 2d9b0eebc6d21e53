#ifndef SERVERLIST_QUERY_SERVER_STATES_H_
#define SERVERLIST_QUERY_SERVER_STATES_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/endpoint.h"
#include "common/siphash.h"
#include "common/zeroed_array.h"
#include "query/server_key.h"

// What this run did with one server.
struct ServerState {
  std::uint8_t requests = 0;       // status requests sent to it
  bool listed = false;             // by a master
  bool remembered = false;         // from the cache file
  bool named = false;              // by the user, with --server
  bool answered = false;           // a status reply came from it
  bool answeredAgain = false;      // and a second one, printed too when it was asked once
  bool unsendable = false;         // the system refused to send it a request: not asked again
  std::uint8_t refusal = 0;        // why a list's entry of it was not taken (Refusal), 0 for none
  std::int64_t lastRequestAt = 0;  // wall-clock nanoseconds, once a request went
};

// A server's place in a run's table (ServerStates::slotOf), its own for the table's life: what
// the queues of the run hold in place of keys.
using ServerSlot = std::uint32_t;

// Every server of a run by its key. Compact on purpose: a master may list tens of thousands of
// servers, and every page of a table costs a fault when first touched. A server's state and key
// sit in one 16-byte entry, in the order servers came (an IPv4 key in the entry itself, an IPv6
// one in an array beside it that the entry points into), and the hash table holds only entry
// numbers with their keys' hashes, at most half of its slots used: a probe reads an entry only
// where the hash is the key's, and growing needs no hashing.
class ServerStates {
 public:
  static constexpr std::uint8_t kMostRequests = 15;

  // Keys are hashed under `key`, the run's (randomHashKey), since lists and senders choose them.
  explicit ServerStates(HashKey key = {}) : key_(key) {}

  // The state of `key`; all false and zero for a key never set.
  ServerState get(const ServerKey& key) const;
  void set(const ServerKey& key, const ServerState& state);

  // The same by slot, for a look-up and a change with one probe. A key's slot is its number in
  // the order keys were added (from 0), and stays its own while the table lives; slotOf adds the
  // key, empty, when it is new.
  std::size_t slotOf(const ServerKey& key);
  std::optional<std::size_t> findSlot(const ServerKey& key) const;
  // A look-up that may add the key after all without a second probe: where `key` is (`slot`)
  // or would go. Valid until the next key is added.
  struct Place {
    std::optional<std::size_t> slot;
    std::size_t indexSlot = 0;
    std::uint64_t packed = 0;
    std::uint32_t hash = 0;
  };
  Place place(const ServerKey& key);
  std::size_t add(const Place& place, const ServerKey& key);  // `place` of a key not here
  ServerState at(std::size_t slot) const;
  void store(std::size_t slot, const ServerState& state);
  ServerKey keyAt(std::size_t slot) const;
  std::size_t size() const { return used_; }

  // Calls `visit(key, state)` for every server, in the order they were added.
  template <typename Visit>
  void forEach(Visit visit) const {
    for (std::size_t i = 0; i < used_; ++i) {
      visit(keyAt(i), at(i));
    }
  }

 private:
  // The key in the low 48 bits (an IPv4 address and port; for an IPv6 key, its index in v6_),
  // and above them whether it is IPv6, the state's flags and its request count.
  struct Entry {
    std::uint64_t word;
    std::int64_t lastRequestAt;
  };
  // `packed`: the bits of an entry's word that a key gives, its IPv4 key or its IPv6 bit.
  std::uint32_t hashOf(const ServerKey& key, std::uint64_t packed) const;
  bool holds(const Entry& entry, const ServerKey& key, std::uint64_t packed) const;
  // All zero when empty.
  struct IndexSlot {
    std::uint32_t number;  // the entry's + 1, or 0
    std::uint32_t hash;    // the low bits of its key's hash
  };
  // The index slot where `key` is, or the empty one where it would go.
  std::size_t probe(const ServerKey& key, std::uint64_t packed, std::uint32_t hash) const;
  void growIndex();

  HashKey key_;
  ZeroedArray<Entry> entries_;
  std::size_t used_ = 0;
  ZeroedArray<ServerKey> v6_;
  std::size_t v6Used_ = 0;
  ZeroedArray<IndexSlot> index_;
};

#endif  // SERVERLIST_QUERY_SERVER_STATES_H_
