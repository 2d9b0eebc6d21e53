#ifndef SERVERLIST_QUERY_LIST_RULES_H_
#define SERVERLIST_QUERY_LIST_RULES_H_

#include <cstddef>
#include <cstdint>

#include "common/endpoint.h"
#include "common/siphash.h"
#include "common/zeroed_array.h"

// What a master's list may make a run ask. A list comes in a datagram that anyone can send from
// the master's address, and each entry it names gets requests: so a list may name only addresses
// a game server can have, not too many at one address, and none nearer to this machine than the
// master itself is.

// How near an address is: a private network is nearer than the internet, and loopback nearer
// still.
enum class AddressScope { kPublic, kPrivate, kLoopback };

// 127/8 is loopback; 10/8, 172.16/12, 192.168/16, the carrier-grade 100.64/10 and link-local
// 169.254/16 are private. `address` in host order.
AddressScope scopeOfV4(std::uint32_t address);

// The scope of a master's endpoint, IPv4 or IPv6 (::1 loopback, fc00::/7 and fe80::/10
// private, an IPv4-mapped address as its IPv4 address).
AddressScope scopeOf(const Endpoint& endpoint);

// Whether a status request may go to `address` (host order) and `port`: a unicast address, not
// in 0.0.0.0/8, 224.0.0.0/4 (multicast) or 240.0.0.0/4 (reserved, with the broadcast address
// 255.255.255.255), and a port other than 0.
bool isServerAddress(std::uint32_t address, std::uint16_t port);

// Why a list entry is not asked, if it is not.
enum class Refusal : std::uint8_t {
  kNone,
  kNoServer,  // not a server's address and port (isServerAddress), or a master's own
  kTooNear,   // nearer than the master that listed it (scopeOfV4 against the master's scope)
  kCrowded,   // more than kMostServersPerAddress at its address already taken
};

// Servers at one IP address that the lists may name, on different ports; the entries after them
// are counted, not asked. Masters themselves keep at most 32 per address by default.
inline constexpr unsigned kMostServersPerAddress = 64;

// The rule for one entry (`address` in host order) of a list from a master of `masterScope`,
// before the count at its address: kNone, kNoServer or kTooNear.
Refusal refusalOf(std::uint32_t address, std::uint16_t port, AddressScope masterScope);

// How many servers the lists brought at each address, for kMostServersPerAddress. Keys are
// hashed under the run's key, since the lists choose them.
class AddressCounts {
 public:
  explicit AddressCounts(HashKey key = {}) : key_(key) {}

  // Counts one more server at `address` (host order, never 0) and says whether it is within
  // `most`; one beyond it is not counted.
  bool takeOne(std::uint32_t address, unsigned most);
  unsigned countAt(std::uint32_t address) const;

 private:
  // All zero when empty: address 0.0.0.0 is never a server's.
  struct Slot {
    std::uint32_t address;
    std::uint32_t count;
  };
  std::size_t slotHash(std::uint32_t address) const;
  void grow();

  HashKey key_;
  ZeroedArray<Slot> slots_;
  std::size_t used_ = 0;
};

#endif  // SERVERLIST_QUERY_LIST_RULES_H_
