#ifndef SERVERLIST_QUERY_SERVER_KEY_H_
#define SERVERLIST_QUERY_SERVER_KEY_H_

#include <array>
#include <compare>
#include <cstdint>
#include <optional>

#include "common/endpoint.h"

// The key of a server in the run's tables: its address and port, so that a server named by a
// host name in one place and by number in another is one server here. It holds an IPv6 address,
// and an IPv4 one as IPv4-mapped (::ffff:a.b.c.d), as a dual-stack socket reports it: so one
// IPv4 server is one key whichever way it came. Ordered by address, then port.
struct ServerKey {
  std::array<std::uint8_t, 16> address{};  // in network order
  std::uint16_t port = 0;

  // The IPv4 address (host order), for an IPv4-mapped key; nothing for an IPv6 one.
  std::optional<std::uint32_t> v4() const;

  auto operator<=>(const ServerKey&) const = default;
};

// The key of a server's endpoint, IPv4 or IPv6 (an IPv4-mapped one as its IPv4 server); nothing
// for an endpoint of neither family.
std::optional<ServerKey> serverKeyOf(const Endpoint& endpoint);
ServerKey ipv4ServerKey(std::uint32_t address, std::uint16_t port);  // `address` in host order
Endpoint endpointOfServerKey(const ServerKey& key);

#endif  // SERVERLIST_QUERY_SERVER_KEY_H_
