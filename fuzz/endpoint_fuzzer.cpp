// The parsing side of endpoints: "host:port" text taken apart with no look-up, and address text
// made from any address. Numeric forms must read back as the same endpoint.
//
// Input: the whole input is the text; it is also read as raw address bytes.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/endpoint.h"

namespace {

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// The text of RFC 5952 found the slow way: of every run of two or more "0" groups, the one that
// leaves out the most groups, the first of those, written as "::".
std::string rfc5952Text(const std::uint8_t* bytes, std::uint16_t port) {
  const char* digits = "0123456789abcdef";
  std::string groups[8];
  for (int i = 0; i < 8; ++i) {
    const unsigned group = static_cast<unsigned>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    std::string hex;
    for (int shift = 12; shift >= 0; shift -= 4) {
      hex += digits[(group >> shift) & 15];
    }
    groups[i] = hex.substr(std::min(hex.find_first_not_of('0'), std::size_t{3}));
  }
  const auto join = [&](int from, int to) {
    std::string joined;
    for (int i = from; i < to; ++i) {
      joined += (i == from ? "" : ":") + groups[i];
    }
    return joined;
  };
  std::string best = join(0, 8);
  int left = 0;
  for (int begin = 0; begin < 8; ++begin) {
    for (int end = begin + 2; end <= 8; ++end) {
      bool zeros = true;
      for (int i = begin; i < end; ++i) {
        zeros = zeros && groups[i] == "0";
      }
      if (zeros && end - begin > left) {
        left = end - begin;
        best = join(0, begin) + "::" + join(end, 8);
      }
    }
  }
  return "[" + best + "]:" + std::to_string(port);
}

void checkText(std::string_view text) {
  Result<EndpointText> parsed = parseEndpointText(text);
  if (!parsed.ok()) {
    check(!parsed.error.empty());
    return;
  }
  const EndpointText& parts = parsed.value;
  check(!parts.host.empty() && !parts.port.empty());
  check(parts.host.data() >= text.data() &&
        parts.port.data() + parts.port.size() <= text.data() + text.size());
  check(!(parts.address && parts.ipv6Address));
  if (parts.address && parts.host.find(':') == std::string_view::npos) {
    // A dotted address has one spelling: the host must be exactly the address's text.
    char buffer[INET_ADDRSTRLEN];
    check(inet_ntop(AF_INET, &*parts.address, buffer, sizeof buffer) != nullptr);
    check(parts.host == buffer);
  }
  if (parts.address || parts.ipv6Address) {
    // The host reads as the same address on its own.
    in6_addr ipv6{};
    in_addr ipv4{};
    const std::string host(parts.host);
    if (parts.ipv6Address) {
      check(inet_pton(AF_INET6, host.c_str(), &ipv6) == 1);
      check(std::memcmp(&ipv6, &*parts.ipv6Address, 16) == 0);
      check(!IN6_IS_ADDR_V4MAPPED(&ipv6));
    } else if (inet_pton(AF_INET6, host.c_str(), &ipv6) == 1) {
      check(IN6_IS_ADDR_V4MAPPED(&ipv6) && std::memcmp(ipv6.s6_addr + 12, &*parts.address, 4) == 0);
    } else {
      check(inet_pton(AF_INET, host.c_str(), &ipv4) == 1);
    }
    check(text.front() == '[' || parts.host.find(':') == std::string_view::npos);
  }
  if (parts.portNumber) {
    unsigned long value = 0;
    for (char c : parts.port) {
      check(c >= '0' && c <= '9');
      value = value * 10 + static_cast<unsigned long>(c - '0');
      check(value <= 65535);
    }
    check(value == *parts.portNumber);
  }
  if (parts.numeric()) {
    // Fully numeric: resolving looks nothing up and gives the same endpoint, whose text reads
    // back as itself.
    Result<Endpoint> resolved = resolveEndpoint(text);
    check(resolved.ok());
    const std::string shown = addressText(resolved.value);
    if (parts.address && parts.host.find(':') == std::string_view::npos) {
      check(shown == std::string(parts.host) + ":" + std::to_string(*parts.portNumber));
    }
    Result<Endpoint> again = resolveEndpoint(shown);
    check(again.ok() && addressText(again.value) == shown);
    check(again.value.family() == resolved.value.family());
  }
}

void checkAddresses(const std::uint8_t* data, std::size_t size) {
  if (size >= 6) {
    const Endpoint v4 = ipv4Endpoint(data, static_cast<std::uint16_t>(data[4] << 8 | data[5]));
    const std::string text = addressText(v4);
    Result<EndpointText> back = parseEndpointText(text);
    check(back.ok() && back.value.address && back.value.portNumber);
    check(std::memcmp(&*back.value.address, data, 4) == 0);
    check(*back.value.portNumber == v4.port());
  }
  if (size >= 18) {
    Endpoint v6;
    v6.address.v6.sin6_family = AF_INET6;
    std::memcpy(&v6.address.v6.sin6_addr, data, 16);
    v6.address.v6.sin6_port = htons(static_cast<std::uint16_t>(data[16] << 8 | data[17]));
    const std::string text = addressText(v6);
    Result<EndpointText> back = parseEndpointText(text);
    if (IN6_IS_ADDR_V4MAPPED(&v6.address.v6.sin6_addr)) {
      check(back.ok() && back.value.address &&
            std::memcmp(&*back.value.address, data + 12, 4) == 0);
    } else {
      check(text.front() == '[');
      check(back.ok() && back.value.ipv6Address && back.value.portNumber);
      check(std::memcmp(&*back.value.ipv6Address, data, 16) == 0);
      check(*back.value.portNumber == v6.port());
      check(text == rfc5952Text(data, v6.port()));
    }
  }
  // Whatever a receive might report, with any family and length.
  sockaddr_storage raw{};
  std::memcpy(&raw, data, std::min(size, sizeof raw));
  const socklen_t length = size > 0 ? data[0] : 0;
  addressText(endpointFromSocketAddress(reinterpret_cast<const sockaddr*>(&raw), length));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkText(std::string_view(reinterpret_cast<const char*>(data), size));
  checkAddresses(data, size);
  return 0;
}
