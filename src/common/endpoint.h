#ifndef SERVERLIST_COMMON_ENDPOINT_H_
#define SERVERLIST_COMMON_ENDPOINT_H_

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

// A UDP endpoint: an IPv4 or IPv6 address and a port, or the empty endpoint (family AF_UNSPEC,
// port 0), to which every send fails.
struct Endpoint {
  union {
    sockaddr_in6 v6;  // first, so that value-initialisation zeroes the whole union
    sockaddr_in v4;
    sockaddr any;
  } address{};

  int family() const { return address.any.sa_family; }
  std::uint16_t port() const;
  // The size of the socket address that the family uses; 0 for the empty endpoint.
  socklen_t length() const;
};

// The IPv4 endpoint of four address bytes in network order and a port.
Endpoint ipv4Endpoint(const std::uint8_t address[4], std::uint16_t port);

// The endpoint that a receive reported, or the empty endpoint for an unknown family.
Endpoint endpointFromSocketAddress(const sockaddr* address, socklen_t length);

// 192.0.2.7:27950 for IPv4 and IPv4-mapped IPv6, [2001:db8::1]:27950 for other IPv6, and ":0"
// for the empty endpoint.
std::string addressText(const Endpoint& endpoint);

// The same text appended to `out`, for callers that reuse one string per datagram.
void appendAddressText(const Endpoint& endpoint, std::string& out);

// "host:port" taken apart without any look-up: the host (without brackets) and the port as
// written, with the IPv4 address when the host is in dotted form and the number when the port is
// decimal. A host name or a service name is left for resolveEndpoint to look up.
struct EndpointText {
  std::string_view host;
  std::string_view port;
  std::optional<in_addr> address;
  std::optional<std::uint16_t> portNumber;
};

// Fails, naming the cause, on a text that no look-up could make an IPv4 endpoint of: a missing
// host or port, a misplaced ':' or bracket, an IPv6 address, a decimal port above 65535, a NUL
// byte.
Result<EndpointText> parseEndpointText(std::string_view text);

// Turns "host:port" into an IPv4 endpoint. The host is a dotted IPv4 address, a name (its first
// IPv4 address is taken) or either in square brackets; the port is 0-65535 or a UDP service
// name. The empty text is the empty endpoint. The error names the cause only.
Result<Endpoint> resolveEndpoint(std::string_view text);

// resolveEndpoint, and whether a failure says nothing of the name: the resolver could not be
// asked or did not answer (EAI_AGAIN), so the same text may resolve later.
struct EndpointLookup {
  Result<Endpoint> endpoint;
  bool temporaryFailure = false;
};
EndpointLookup lookUpEndpoint(std::string_view text);

#endif  // SERVERLIST_COMMON_ENDPOINT_H_
