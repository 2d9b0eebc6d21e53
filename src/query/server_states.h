#ifndef SERVERLIST_QUERY_SERVER_STATES_H_
#define SERVERLIST_QUERY_SERVER_STATES_H_

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/endpoint.h"
#include "common/siphash.h"
#include "common/zeroed_array.h"

// The key of an IPv4 server: its address and port in 48 bits, so that a server named by a host
// name in one place and by number in another is one server here.
std::optional<std::uint64_t> serverKeyOf(const Endpoint& endpoint);
Endpoint endpointOfServerKey(std::uint64_t key);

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

// Every server of a run by its key. Compact on purpose: a master may list tens of thousands of
// servers, so a slot is 16 bytes and at most half of them are used.
class ServerStates {
 public:
  static constexpr std::uint8_t kMostRequests = 15;

  // Keys are hashed under `key`, the run's (randomHashKey), since lists and senders choose them.
  explicit ServerStates(HashKey key = {}) : key_(key) {}

  // The state of `key`; all false and zero for a key never set.
  ServerState get(std::uint64_t key) const;
  void set(std::uint64_t key, const ServerState& state);

  // The same by slot, for a look-up and a change with one probe: the slot of `key`, added empty
  // when it is new, is valid until the next key is added.
  std::size_t slotOf(std::uint64_t key);
  std::optional<std::size_t> findSlot(std::uint64_t key) const;
  ServerState at(std::size_t slot) const;
  void store(std::size_t slot, const ServerState& state);
  std::size_t size() const { return used_; }

  // Calls `visit(key, state)` for every server, in no particular order.
  template <typename Visit>
  void forEach(Visit visit) const {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (const std::uint64_t word = slots_[i].word; word != 0) {
        visit(word & kKeyMask, at(i));
      }
    }
  }

 private:
  // All zero when empty, so that the table starts as memory the system hands over zeroed.
  struct Slot {
    std::uint64_t word;  // the key's 48 bits, the request count and the flags above them
    std::int64_t lastRequestAt;
  };
  static constexpr std::uint64_t kKeyMask = (std::uint64_t{1} << 48) - 1;
  std::size_t slotHash(std::uint64_t key) const;

  HashKey key_;
  ZeroedArray<Slot> slots_;
  std::size_t used_ = 0;
};

#endif  // SERVERLIST_QUERY_SERVER_STATES_H_
