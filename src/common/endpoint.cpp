/*
 * Builds, prints and resolves UDP endpoints held in a union of socket addresses. Text goes through
 * parseEndpointText, which splits host and port and reads numeric addresses and ports.
 * lookUpEndpoints then takes the port from the text or the services database, and the address from
 * the text or from getaddrinfo. lookUpBothFamilies keeps the first result and the second family's,
 * lookUpEndpoint drops the second, and resolveEndpoint keeps only the result. Printing goes the
 * other way: appendAddressText writes dotted text for IPv4 and IPv4-mapped addresses and
 * compressed hex, built by hand, for other IPv6.
 */
#include "common/endpoint.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <utility>

#include "common/shown_text.h"

// Reads the port from the union member that the family selects and converts it from network order;
// the empty endpoint, or any other family, gives 0.
std::uint16_t Endpoint::port() const {
  switch (family()) {
    case AF_INET:
      return ntohs(address.v4.sin_port);
    case AF_INET6:
      return ntohs(address.v6.sin6_port);
    default:
      return 0;
  }
}

socklen_t Endpoint::length() const {
  switch (family()) {
    case AF_INET:
      return sizeof(sockaddr_in);
    case AF_INET6:
      return sizeof(sockaddr_in6);
    default:
      return 0;
  }
}

// The endpoint starts value-initialised, so every byte not set here stays zero, including
// sockaddr_in's padding; numericEndpoint and the look-up can then give byte-for-byte equal
// endpoints.
Endpoint ipv4Endpoint(const std::uint8_t address[4], std::uint16_t port) {
  Endpoint endpoint;
  endpoint.address.v4.sin_family = AF_INET;
  endpoint.address.v4.sin_port = htons(port);
  // The bytes are copied as they are, so they must already be in network order.
  std::memcpy(&endpoint.address.v4.sin_addr, address, 4);
  return endpoint;
}

// sin6_flowinfo and sin6_scope_id are left at zero.
Endpoint ipv6Endpoint(const std::uint8_t address[16], std::uint16_t port) {
  Endpoint endpoint;
  endpoint.address.v6.sin6_family = AF_INET6;
  endpoint.address.v6.sin6_port = htons(port);
  std::memcpy(&endpoint.address.v6.sin6_addr, address, 16);
  return endpoint;
}

// The family is read before the length is checked, so `address` must point at least at a readable
// sa_family. A short length leaves the empty endpoint: an AF_INET6 address with length 8 prints as
// ":0".
Endpoint endpointFromSocketAddress(const sockaddr* address, socklen_t length) {
  Endpoint endpoint;
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    std::memcpy(&endpoint.address.v4, address, sizeof(sockaddr_in));
  } else if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    std::memcpy(&endpoint.address.v6, address, sizeof(sockaddr_in6));
  }
  return endpoint;
}

namespace {

// Appends the four numbers of an IPv4 address (network order) and the port. Written by hand
// because it runs once per listed server and per reply.
void appendIpv4Text(const std::uint8_t* bytes, std::uint16_t port, std::string& out) {
  // Sized by the longest possible text plus its NUL, so no to_chars call below can run out of
  // room.
  char text[sizeof "255.255.255.255:65535"];
  char* end = text + sizeof text;
  char* p = text;
  for (int i = 0; i < 4; ++i) {
    p = std::to_chars(p, end, bytes[i]).ptr;
    *p++ = i < 3 ? '.' : ':';
  }
  p = std::to_chars(p, end, port).ptr;
  out.append(text, p);
}

// The first longest run of two or more zero groups among the eight, as [begin, end); begin ==
// end when there is none.
std::pair<int, int> longestZeroRun(const std::uint16_t (&groups)[8]) {
  // Starting from the empty run {0, 0} means a lone zero group never wins, and the strict '>'
  // below keeps the first of equal runs. For 2001:db8:0:0:1:0:0:1 the runs [2, 4) and [5, 7) tie,
  // so best stays {2, 4}.
  std::pair<int, int> best{0, 0};
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    // Scans to the first non-zero group or the end; setting i to end then skips the whole run.
    int end = i;
    while (end < 8 && groups[end] == 0) {
      ++end;
    }
    if (end - i >= 2 && end - i > best.second - best.first) {
      best = {i, end};
    }
    i = end;
  }
  return best;
}

// Appends "[address]:port" in the form of RFC 5952. By hand, as inet_ntop writes a dotted tail
// for addresses such as ::1:2 ("::0.1.0.2"), which that form does not allow.
void appendIpv6Text(const std::uint8_t* bytes, std::uint16_t port, std::string& out) {
  std::uint16_t groups[8];
  for (std::size_t i = 0; i < 8; ++i) {
    // Each group is two bytes, high byte first, as the address stores them.
    groups[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  }
  const auto [runBegin, runEnd] = longestZeroRun(groups);
  // Eight full groups and no "::" is the longest form this can write.
  char text[sizeof "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535"];
  char* end = text + sizeof text;
  char* p = text;
  *p++ = '[';
  for (int i = 0; i < 8; ++i) {
    // The run becomes "::": one ':' here plus the one the group before it already wrote. At group
    // 0 no group wrote one, so a second is added. Setting i to runEnd - 1 lets ++i land after the
    // run. Trace "1:0:0:0:0:0:0:0": run [1, 8), "1" then ':', then ':' here, then the loop ends,
    // giving "[1::]".
    if (i == runBegin && runEnd > runBegin) {
      *p++ = ':';
      if (i == 0) {
        *p++ = ':';
      }
      i = runEnd - 1;
      continue;
    }
    // Base 16 gives lowercase digits without leading zeros, as RFC 5952 asks.
    p = std::to_chars(p, end, groups[i], 16).ptr;
    if (i < 7) {
      *p++ = ':';
    }
  }
  *p++ = ']';
  *p++ = ':';
  p = std::to_chars(p, end, port).ptr;
  out.append(text, p);
}

}  // namespace

std::string addressText(const Endpoint& endpoint) {
  std::string text;
  appendAddressText(endpoint, text);
  return text;
}

void appendAddressText(const Endpoint& endpoint, std::string& out) {
  switch (endpoint.family()) {
    case AF_INET:
      appendIpv4Text(reinterpret_cast<const std::uint8_t*>(&endpoint.address.v4.sin_addr),
                     endpoint.port(), out);
      break;
    case AF_INET6: {
      const in6_addr& address = endpoint.address.v6.sin6_addr;
      if (IN6_IS_ADDR_V4MAPPED(&address)) {
        appendIpv4Text(address.s6_addr + 12, endpoint.port(), out);
        break;
      }
      appendIpv6Text(address.s6_addr, endpoint.port(), out);
      break;
    }
    default:
      // Any family other than the two above prints only ":" and its port, which port() gives as 0.
      out.append(":").append(std::to_string(endpoint.port()));
  }
}

namespace {

// Both views point into the caller's text and are valid only as long as it is.
struct HostPort {
  std::string_view host;
  std::string_view port;
};

// A bracketed host may hold ':' and needs exactly one ':' right after ']'. An unbracketed text
// needs exactly one ':', so an unbracketed IPv6 address such as "::1" fails with "more than one
// ':'". An empty host or port passes here and is caught by parseEndpointText.
Result<HostPort> splitHostPort(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) {
      return Result<HostPort>::failure("missing ']' after the host");
    }
    std::string_view rest = text.substr(close + 1);
    if (rest.empty()) {
      return Result<HostPort>::failure("missing port (expected host:port)");
    }
    if (rest.front() != ':') {
      return Result<HostPort>::failure("expected ':' after ']'");
    }
    // The search starts at 1 to skip the ':' just checked.
    if (rest.find(':', 1) != std::string_view::npos) {
      return Result<HostPort>::failure("more than one ':' (expected host:port)");
    }
    return Result<HostPort>::success({text.substr(1, close - 1), rest.substr(1)});
  }
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return Result<HostPort>::failure("missing port (expected host:port)");
  }
  if (text.find(':', colon + 1) != std::string_view::npos) {
    return Result<HostPort>::failure("more than one ':' (expected host:port)");
  }
  return Result<HostPort>::success({text.substr(0, colon), text.substr(colon + 1)});
}

// A service name, looked up in the system's services database.
Result<std::uint16_t> lookUpService(std::string_view text) {
  using R = Result<std::uint16_t>;
  // Copied so that the C call gets a NUL-terminated name.
  std::string name(text);
  servent entry;
  servent* found = nullptr;
  // The entry's strings are stored in `buffer`, which lives only for this call; only the port is
  // kept from it.
  std::array<char, 1024> buffer;
  if (getservbyname_r(name.c_str(), "udp", &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return R::failure("unknown UDP service '" + shownText(name) + "'");
  }
  // s_port is an int holding the port in network order, so it is cut to 16 bits before ntohs.
  return R::success(ntohs(static_cast<std::uint16_t>(found->s_port)));
}

// A host name, looked up through the system's resolver: its first address of each family that
// `families` allows, IPv4 first. `temporary` tells a resolver that did not answer from a name
// that has no address.
Result<std::vector<Endpoint>> lookUpHost(std::string_view text, std::uint16_t port,
                                         AddressFamilies families, bool& temporary) {
  using R = Result<std::vector<Endpoint>>;
  std::string host(text);
  addrinfo hints{};
  hints.ai_family = families == AddressFamilies::kIpv4   ? AF_INET
                    : families == AddressFamilies::kIpv6 ? AF_INET6
                                                         : AF_UNSPEC;
  // Asking for one socket type keeps getaddrinfo from listing each address once per socket type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  // No service is passed; the port is set on each endpoint below.
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    // Set only on failure, so callers start it at false.
    temporary = rc == EAI_AGAIN;
    return R::failure(gai_strerror(rc));
  }
  // Frees the list on every return below.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
  std::optional<Endpoint> v4;
  std::optional<Endpoint> v6;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // Keeps only the first usable address of each family in the resolver's order, and checks
    // ai_addrlen before casting.
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in) && !v4) {
      const auto* address = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      v4 = ipv4Endpoint(reinterpret_cast<const std::uint8_t*>(&address->sin_addr), port);
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6) && !v6) {
      const auto* address = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      v6 = ipv6Endpoint(address->sin6_addr.s6_addr, port);
    }
  }
  std::vector<Endpoint> endpoints;
  // IPv4 goes first whatever order the resolver used.
  for (const std::optional<Endpoint>& one : {v4, v6}) {
    if (one) {
      endpoints.push_back(*one);
    }
  }
  if (endpoints.empty()) {
    return R::failure(families == AddressFamilies::kIpv4   ? "host has no IPv4 address"
                      : families == AddressFamilies::kIpv6 ? "host has no IPv6 address"
                                                           : "host has no address");
  }
  return R::success(std::move(endpoints));
}

// The endpoint of a numeric host, if `families` allows its family.
Result<std::vector<Endpoint>> numericEndpoints(const EndpointText& parsed, std::uint16_t port,
                                               AddressFamilies families) {
  using R = Result<std::vector<Endpoint>>;
  if (parsed.address) {
    if (families == AddressFamilies::kIpv6) {
      return R::failure("IPv4 address " + shownText(parsed.host) + " with IPv6 only");
    }
    return R::success(
        {ipv4Endpoint(reinterpret_cast<const std::uint8_t*>(&*parsed.address), port)});
  }
  if (families == AddressFamilies::kIpv4) {
    return R::failure("IPv6 address " + shownText(parsed.host) + " with IPv4 only");
  }
  // Reached only when parsing set an IPv6 address, as lookUpEndpoints calls this only when one of
  // the two is set.
  return R::success({ipv6Endpoint(parsed.ipv6Address->s6_addr, port)});
}

// A bracketed host that holds a ':' can only be an IPv6 address.
Status readIpv6Host(const std::string& host, EndpointText& parsed) {
  in6_addr ipv6{};
  // inet_pton rejects a zone suffix such as "%lo", so such hosts fail here.
  if (inet_pton(AF_INET6, host.c_str(), &ipv6) != 1) {
    return Status::failure("invalid IPv6 address " + shownText(host));
  }
  // A mapped address is stored as IPv4, so later steps make an AF_INET endpoint of it.
  if (IN6_IS_ADDR_V4MAPPED(&ipv6)) {
    in_addr mapped{};
    std::memcpy(&mapped, ipv6.s6_addr + 12, 4);
    parsed.address = mapped;
  } else {
    parsed.ipv6Address = ipv6;
  }
  return Status::success();
}

}  // namespace

// The checks run in order: NUL, split, port, then host. A text such as ":" with both parts empty
// therefore reports the missing port.
Result<EndpointText> parseEndpointText(std::string_view text) {
  using R = Result<EndpointText>;
  // The look-ups take C strings, which would end at a NUL and so name another host or service.
  if (text.find('\0') != std::string_view::npos) {
    return R::failure("NUL byte in the address");
  }
  Result<HostPort> parts = splitHostPort(text);
  if (!parts.ok()) {
    return R::failure(parts.error);
  }
  EndpointText parsed;
  parsed.host = parts.value.host;
  parsed.port = parts.value.port;
  if (parsed.port.empty()) {
    return R::failure("missing port (expected host:port)");
  }
  // Only an all-digit port is read as a number; anything else, such as "-1", is left as a service
  // name for the look-up.
  if (parsed.port.find_first_not_of("0123456789") == std::string_view::npos) {
    unsigned long value = 0;
    auto [end, error] =
        std::from_chars(parsed.port.data(), parsed.port.data() + parsed.port.size(), value);
    // from_chars reports result_out_of_range for a value too big for unsigned long, for example
    // twenty digits, which gets the same message as 65536.
    if (error != std::errc() || value > 65535) {
      return R::failure("port " + shownText(parsed.port) + " is out of range 0-65535");
    }
    parsed.portNumber = static_cast<std::uint16_t>(value);
  }
  if (parsed.host.empty()) {
    return R::failure("missing host (expected host:port)");
  }
  // inet_pton needs a NUL-terminated string.
  const std::string host(parsed.host);
  in_addr address{};
  if (inet_pton(AF_INET, host.c_str(), &address) == 1) {
    parsed.address = address;
  } else if (host.find(':') != std::string::npos) {
    if (Status read = readIpv6Host(host, parsed); !read.ok()) {
      return R::failure(read.error);
    }
  }
  return R::success(parsed);
}

// Needs numeric() to hold, since both the address and portNumber are dereferenced; the endpoint is
// built just as lookUpEndpoints builds it for a numeric text.
Endpoint numericEndpoint(const EndpointText& text) {
  if (text.address) {
    return ipv4Endpoint(reinterpret_cast<const std::uint8_t*>(&*text.address), *text.portNumber);
  }
  return ipv6Endpoint(text.ipv6Address->s6_addr, *text.portNumber);
}

Result<Endpoint> resolveEndpoint(std::string_view text) {
  // Drops temporaryFailure and otherFamily.
  return lookUpEndpoint(text).endpoint;
}

EndpointLookup lookUpEndpoint(std::string_view text) {
  // IPv4 first, as the one family the run asked in before it had IPv6.
  EndpointLookup lookup = lookUpBothFamilies(text);
  lookup.otherFamily.reset();
  return lookup;
}

EndpointLookup lookUpBothFamilies(std::string_view text) {
  using R = Result<Endpoint>;
  // The empty text becomes the empty endpoint here. lookUpEndpoints succeeds with no endpoints for
  // it, and front() below needs at least one.
  if (text.empty()) {
    return {R::success(Endpoint{})};
  }
  EndpointsLookup found = lookUpEndpoints(text);
  if (!found.endpoints.ok()) {
    return {R::failure(found.endpoints.error), found.temporaryFailure};
  }
  // front() is the IPv4 address when the name has one; a second entry exists only when both
  // families were found.
  EndpointLookup lookup{R::success(found.endpoints.value.front())};
  if (found.endpoints.value.size() > 1) {
    lookup.otherFamily = found.endpoints.value[1];
  }
  return lookup;
}

EndpointsLookup lookUpEndpoints(std::string_view text, AddressFamilies families) {
  using R = Result<std::vector<Endpoint>>;
  if (text.empty()) {
    return {R::success({})};
  }
  Result<EndpointText> parsed = parseEndpointText(text);
  if (!parsed.ok()) {
    return {R::failure(parsed.error)};
  }
  // The port is settled before the host, so a bad service name fails without a resolver query.
  Result<std::uint16_t> port = parsed.value.portNumber
                                   ? Result<std::uint16_t>::success(*parsed.value.portNumber)
                                   : lookUpService(parsed.value.port);
  if (!port.ok()) {
    return {R::failure(port.error)};
  }
  // A numeric host never reaches the resolver, so it never reports a temporary failure.
  if (parsed.value.address || parsed.value.ipv6Address) {
    return {numericEndpoints(parsed.value, port.value, families)};
  }
  bool temporary = false;
  R endpoints = lookUpHost(parsed.value.host, port.value, families, temporary);
  return {std::move(endpoints), temporary};
}
