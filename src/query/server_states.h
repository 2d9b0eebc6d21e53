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

// Every server of a run by its key. Compact on purpose: a master may list tens of thousands of
// servers, so a slot is 32 bytes (the key's 18, the state's 6 and its time's 8) and at most half
// of them are used.
class ServerStates {
 public:
  static constexpr std::uint8_t kMostRequests = 15;

  // Keys are hashed under `key`, the run's (randomHashKey), since lists and senders choose them.
  explicit ServerStates(HashKey key = {}) : key_(key) {}

  // The state of `key`; all false and zero for a key never set.
  ServerState get(const ServerKey& key) const;
  void set(const ServerKey& key, const ServerState& state);

  // The same by slot, for a look-up and a change with one probe: the slot of `key`, added empty
  // when it is new, is valid until the next key is added.
  std::size_t slotOf(const ServerKey& key);
  std::optional<std::size_t> findSlot(const ServerKey& key) const;
  ServerState at(std::size_t slot) const;
  void store(std::size_t slot, const ServerState& state);
  std::size_t size() const { return used_; }

  // Calls `visit(key, state)` for every server, in no particular order.
  template <typename Visit>
  void forEach(Visit visit) const {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].flags != 0) {
        visit(keyAt(i), at(i));
      }
    }
  }

 private:
  // All zero when empty, so that the table starts as memory the system hands over zeroed.
  struct Slot {
    std::array<std::uint8_t, 16> address;  // the key's
    std::uint16_t port;                    // the key's
    std::uint16_t flags;                   // a bit for a slot in use, and the state's flags
    std::uint8_t requests;
    std::int64_t lastRequestAt;
  };
  static_assert(sizeof(Slot) == 32);
  std::size_t slotHash(const ServerKey& key) const;
  ServerKey keyAt(std::size_t slot) const {
    return ServerKey{slots_[slot].address, slots_[slot].port};
  }
  static bool holds(const Slot& slot, const ServerKey& key) {
    return slot.port == key.port && slot.address == key.address;
  }

  HashKey key_;
  ZeroedArray<Slot> slots_;
  std::size_t used_ = 0;
};

#endif  // SERVERLIST_QUERY_SERVER_STATES_H_
