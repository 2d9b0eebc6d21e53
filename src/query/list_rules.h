#ifndef SERVERLIST_QUERY_LIST_RULES_H_
#define SERVERLIST_QUERY_LIST_RULES_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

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

// The scope of a master's endpoint, IPv4 or IPv6 (as scopeOfV6).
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

// An IPv6 address as its 16 bytes, in network order.
using Ipv6Bytes = std::array<std::uint8_t, 16>;

// The IPv4 address (host order) that a datagram to IPv6 `address` reaches: that of an
// IPv4-mapped address (::ffff:a.b.c.d), which a dual-stack socket sends to over IPv4, or the one
// behind the NAT64 well-known prefix (64:ff9b::a.b.c.d), which a translator on the way sends to
// over IPv4. Nothing for any other address.
std::optional<std::uint32_t> reachedV4(const Ipv6Bytes& address);

// The scope of an IPv6 address: ::1 loopback, fc00::/7 (unique local), fe80::/10 (link-local)
// and 64:ff9b:1::/48 (a network's own NAT64 translators) private. An address that reachedV4
// gives has the scope of that IPv4 address.
AddressScope scopeOfV6(const Ipv6Bytes& address);

// Whether a status request may go to IPv6 `address` and `port`: not the unspecified address ::,
// not multicast (ff00::/8), and a port other than 0. An address that reachedV4 gives as
// isServerAddress.
bool isServerAddressV6(const Ipv6Bytes& address, std::uint16_t port);

// refusalOf for an IPv6 entry.
Refusal refusalOfV6(const Ipv6Bytes& address, std::uint16_t port, AddressScope masterScope);

// How many servers the lists brought at each address, for kMostServersPerAddress: IPv4
// addresses in host order (AddressCounts), or IPv6 ones (Ipv6AddressCounts). Keys are hashed
// under the run's key, since the lists choose them.
template <typename Address>
class AddressTally {
 public:
  explicit AddressTally(HashKey key = {}) : key_(key) {}

  // Counts one more server at `address` (never all zero) and says whether it is within `most`;
  // one beyond it is not counted.
  bool takeOne(const Address& address, unsigned most);
  unsigned countAt(const Address& address) const;

 private:
  // All zero when empty: address 0.0.0.0 or :: is never a server's.
  struct Slot {
    Address address;
    std::uint32_t count;
  };
  std::size_t slotHash(const Address& address) const;
  void grow();

  HashKey key_;
  ZeroedArray<Slot> slots_;
  std::size_t used_ = 0;
};

using AddressCounts = AddressTally<std::uint32_t>;
using Ipv6AddressCounts = AddressTally<Ipv6Bytes>;

#endif  // SERVERLIST_QUERY_LIST_RULES_H_
