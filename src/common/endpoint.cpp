#include "common/endpoint.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <array>
#include <charconv>
#include <cstring>
#include <memory>

#include "common/shown_text.h"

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

Endpoint ipv4Endpoint(const std::uint8_t address[4], std::uint16_t port) {
  Endpoint endpoint;
  endpoint.address.v4.sin_family = AF_INET;
  endpoint.address.v4.sin_port = htons(port);
  std::memcpy(&endpoint.address.v4.sin_addr, address, 4);
  return endpoint;
}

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
      char buffer[INET6_ADDRSTRLEN];
      inet_ntop(AF_INET6, &address, buffer, sizeof buffer);
      out.append("[").append(buffer).append("]:").append(std::to_string(endpoint.port()));
      break;
    }
    default:
      out.append(":").append(std::to_string(endpoint.port()));
  }
}

namespace {

struct HostPort {
  std::string_view host;
  std::string_view port;
};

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
  std::string name(text);
  servent entry;
  servent* found = nullptr;
  std::array<char, 1024> buffer;
  if (getservbyname_r(name.c_str(), "udp", &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return R::failure("unknown UDP service '" + shownText(name) + "'");
  }
  return R::success(ntohs(static_cast<std::uint16_t>(found->s_port)));
}

// A host name, looked up through the system's resolver: its first IPv4 address. `temporary`
// tells a resolver that did not answer from a name that has no address.
Result<in_addr> lookUpHost(std::string_view text, bool& temporary) {
  using R = Result<in_addr>;
  std::string host(text);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    temporary = rc == EAI_AGAIN;
    return R::failure(gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      return R::success(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr);
    }
  }
  return R::failure("host has no IPv4 address");
}

}  // namespace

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
  if (parsed.port.find_first_not_of("0123456789") == std::string_view::npos) {
    unsigned long value = 0;
    auto [end, error] =
        std::from_chars(parsed.port.data(), parsed.port.data() + parsed.port.size(), value);
    if (error != std::errc() || value > 65535) {
      return R::failure("port " + shownText(parsed.port) + " is out of range 0-65535");
    }
    parsed.portNumber = static_cast<std::uint16_t>(value);
  }
  if (parsed.host.empty()) {
    return R::failure("missing host (expected host:port)");
  }
  const std::string host(parsed.host);
  in_addr address{};
  if (inet_pton(AF_INET, host.c_str(), &address) == 1) {
    parsed.address = address;
  } else if (in6_addr ipv6{}; inet_pton(AF_INET6, host.c_str(), &ipv6) == 1) {
    return R::failure("IPv6 address " + shownText(host) +
                      " is not supported (an IPv4 host is needed)");
  }
  return R::success(parsed);
}

Result<Endpoint> resolveEndpoint(std::string_view text) {
  return lookUpEndpoint(text).endpoint;
}

EndpointLookup lookUpEndpoint(std::string_view text) {
  using R = Result<Endpoint>;
  if (text.empty()) {
    return {R::success(Endpoint{})};
  }
  Result<EndpointText> parsed = parseEndpointText(text);
  if (!parsed.ok()) {
    return {R::failure(parsed.error)};
  }
  Result<std::uint16_t> port = parsed.value.portNumber
                                   ? Result<std::uint16_t>::success(*parsed.value.portNumber)
                                   : lookUpService(parsed.value.port);
  if (!port.ok()) {
    return {R::failure(port.error)};
  }
  bool temporary = false;
  Result<in_addr> host = parsed.value.address ? Result<in_addr>::success(*parsed.value.address)
                                              : lookUpHost(parsed.value.host, temporary);
  if (!host.ok()) {
    return {R::failure(host.error), temporary};
  }
  Endpoint endpoint;
  endpoint.address.v4.sin_family = AF_INET;
  endpoint.address.v4.sin_port = htons(port.value);
  endpoint.address.v4.sin_addr = host.value;
  return {R::success(endpoint)};
}
