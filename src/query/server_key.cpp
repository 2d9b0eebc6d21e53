/*
 * Converts endpoints to and from keys, with IPv4 stored as IPv4-mapped IPv6 so both families share
 * one layout, one ordering and one comparison.
 */
#include "query/server_key.h"

#include <netinet/in.h>

#include <cstring>

namespace {

constexpr std::array<std::uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

}  // namespace

std::optional<std::uint32_t> ServerKey::v4() const {
  // Only the ::ffff: prefix marks IPv4; any other address is IPv6.
  if (std::memcmp(address.data(), kV4MappedPrefix.data(), kV4MappedPrefix.size()) != 0) {
    return std::nullopt;
  }
  return std::uint32_t{address[12]} << 24 | std::uint32_t{address[13]} << 16 |
         std::uint32_t{address[14]} << 8 | address[15];
}

ServerKey ipv4ServerKey(std::uint32_t address, std::uint16_t port) {
  ServerKey key;
  std::memcpy(key.address.data(), kV4MappedPrefix.data(), kV4MappedPrefix.size());
  key.address[12] = static_cast<std::uint8_t>(address >> 24);
  key.address[13] = static_cast<std::uint8_t>(address >> 16);
  key.address[14] = static_cast<std::uint8_t>(address >> 8);
  key.address[15] = static_cast<std::uint8_t>(address);
  key.port = port;
  return key;
}

std::optional<ServerKey> serverKeyOf(const Endpoint& endpoint) {
  if (endpoint.family() == AF_INET) {
    // s_addr is in network order; ntohl gives the host order ipv4ServerKey expects.
    return ipv4ServerKey(ntohl(endpoint.address.v4.sin_addr.s_addr), endpoint.port());
  }
  if (endpoint.family() == AF_INET6) {
    // An IPv4-mapped one is how a dual-stack socket reports an IPv4 sender: the same key.
    ServerKey key;
    std::memcpy(key.address.data(), endpoint.address.v6.sin6_addr.s6_addr, key.address.size());
    key.port = endpoint.port();
    return key;
  }
  return std::nullopt;
}

Endpoint endpointOfServerKey(const ServerKey& key) {
  if (const std::optional<std::uint32_t> v4 = key.v4()) {
    const std::uint8_t bytes[4] = {key.address[12], key.address[13], key.address[14],
                                   key.address[15]};
    // A mapped key goes back as an IPv4 endpoint, so the address text built from it, as in
    // sendDueRequests, matches lines written in IPv4 form.
    return ipv4Endpoint(bytes, key.port);
  }
  // Zeroed first: scope id and flow info are left zero.
  Endpoint endpoint{};
  endpoint.address.v6.sin6_family = AF_INET6;
  std::memcpy(endpoint.address.v6.sin6_addr.s6_addr, key.address.data(), key.address.size());
  endpoint.address.v6.sin6_port = htons(key.port);
  return endpoint;
}
