#ifndef SERVERLIST_COMMON_ENDPOINT_H_
#define SERVERLIST_COMMON_ENDPOINT_H_

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The IPv6 endpoint of sixteen address bytes in network order and a port.
Endpoint ipv6Endpoint(const std::uint8_t address[16], std::uint16_t port);

// 192.0.2.7:27950 for IPv4 and IPv4-mapped IPv6, [2001:db8::1]:27950 for other IPv6, and ":0"
// for the empty endpoint. IPv6 is written as RFC 5952 asks: lowercase hex without leading zeros,
// the longest run of two or more zero groups as "::" (the first of equal runs), and never a
// dotted IPv4 tail.
std::string addressText(const Endpoint& endpoint);

// The same text appended to `out`, for callers that reuse one string per datagram.
void appendAddressText(const Endpoint& endpoint, std::string& out);

// "host:port" taken apart without any look-up: the host (without brackets) and the port as
// written, with the address when the host is a dotted IPv4 address or a bracketed IPv6 one, and
// the number when the port is decimal. An IPv4-mapped IPv6 address ([::ffff:192.0.2.7]) is
// taken as its IPv4 address. A host name or a service name is left for resolveEndpoint to look
// up.
struct EndpointText {
  std::string_view host;
  std::string_view port;
  std::optional<in_addr> address;
  std::optional<in6_addr> ipv6Address;
  std::optional<std::uint16_t> portNumber;
  // An address and a port number: no look-up is needed.
  bool numeric() const { return (address || ipv6Address) && portNumber; }
};

// Fails, naming the cause, on a text that no look-up could make an endpoint of: a missing host
// or port, a misplaced ':' or bracket, an IPv6 address outside brackets, a bracketed host with a
// ':' that is no IPv6 address, a decimal port above 65535, a NUL byte.
Result<EndpointText> parseEndpointText(std::string_view text);

// The endpoint of a text that needs no look-up (numeric()), as resolveEndpoint makes it.
Endpoint numericEndpoint(const EndpointText& text);

// Turns "host:port" into an endpoint. The host is a dotted IPv4 address, an IPv6 address in
// square brackets, or a name (its first IPv4 address, or its first IPv6 address when it has no
// IPv4 one) or a dotted address in brackets; the port is 0-65535 or a UDP service name. The empty
// text is the empty endpoint. The error names the cause only.
Result<Endpoint> resolveEndpoint(std::string_view text);

// resolveEndpoint, and whether a failure says nothing of the name: the resolver could not be
// asked or did not answer (EAI_AGAIN), so the same text may resolve later.
struct EndpointLookup {
  Result<Endpoint> endpoint;
  bool temporaryFailure = false;
  std::optional<Endpoint> otherFamily{};  // lookUpBothFamilies: the IPv6 address after an IPv4 one
};
EndpointLookup lookUpEndpoint(std::string_view text);

// lookUpEndpoint, and a name's IPv6 address too when `endpoint` is its IPv4 one.
EndpointLookup lookUpBothFamilies(std::string_view text);

// Which address families a run uses: -4 and -6 restrict it to one.
enum class AddressFamilies { kBoth, kIpv4, kIpv6 };

// What a name stands for in each family, for a run that asks both: the first IPv4 address and
// the first IPv6 address the resolver gives, in that order, each with the port. A master with
// several addresses of one family is asked once per family, as a server is. An address text
// gives its one endpoint when `families` allows its family, and the empty text none. Fails, as
// lookUpEndpoint does, when the text names nothing of the families asked for.
struct EndpointsLookup {
  Result<std::vector<Endpoint>> endpoints;
  bool temporaryFailure = false;
};
EndpointsLookup lookUpEndpoints(std::string_view text,
                                AddressFamilies families = AddressFamilies::kBoth);

#endif  // SERVERLIST_COMMON_ENDPOINT_H_
