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
  if (parts.address) {
    // A dotted address has one spelling: the host must be exactly the address's text.
    char buffer[INET_ADDRSTRLEN];
    check(inet_ntop(AF_INET, &*parts.address, buffer, sizeof buffer) != nullptr);
    check(parts.host == buffer);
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
  if (parts.address && parts.portNumber) {
    // Fully numeric: resolving looks nothing up and gives the same endpoint.
    Result<Endpoint> resolved = resolveEndpoint(text);
    check(resolved.ok());
    check(addressText(resolved.value) ==
          std::string(parts.host) + ":" + std::to_string(*parts.portNumber));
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
      // Other IPv6 text is bracketed and refused for its family, not for its form.
      check(text.front() == '[');
      check(!back.ok() && back.error.starts_with("IPv6 address "));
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
