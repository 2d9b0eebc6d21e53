#include "common/endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace {

Endpoint ipv6Endpoint(const char* text, std::uint16_t port) {
  Endpoint endpoint;
  endpoint.address.v6.sin6_family = AF_INET6;
  endpoint.address.v6.sin6_port = htons(port);
  EXPECT_EQ(inet_pton(AF_INET6, text, &endpoint.address.v6.sin6_addr), 1) << text;
  return endpoint;
}

TEST(AddressText, PrintsEachFamily) {
  const std::uint8_t documentation[4] = {192, 0, 2, 7};
  const std::uint8_t zero[4] = {0, 0, 0, 0};
  const std::uint8_t top[4] = {255, 255, 255, 255};
  EXPECT_EQ(addressText(ipv4Endpoint(documentation, 27950)), "192.0.2.7:27950");
  EXPECT_EQ(addressText(ipv4Endpoint(zero, 0)), "0.0.0.0:0");
  EXPECT_EQ(addressText(ipv4Endpoint(top, 65535)), "255.255.255.255:65535");
  EXPECT_EQ(addressText(ipv6Endpoint("::ffff:192.0.2.7", 27950)), "192.0.2.7:27950");
  EXPECT_EQ(addressText(ipv6Endpoint("2001:db8:0:0:0:0:0:1", 27950)), "[2001:db8::1]:27950");
  EXPECT_EQ(addressText(ipv6Endpoint("::1", 5)), "[::1]:5");
  EXPECT_EQ(addressText(Endpoint{}), ":0");
}

TEST(AddressText, ReadsBackAReceivedAddress) {
  Endpoint sent = ipv6Endpoint("::ffff:127.0.0.1", 40000);
  Endpoint received = endpointFromSocketAddress(&sent.address.any, sizeof(sockaddr_in6));
  EXPECT_EQ(addressText(received), "127.0.0.1:40000");
  // A truncated address is not trusted.
  EXPECT_EQ(addressText(endpointFromSocketAddress(&sent.address.any, 8)), ":0");
}

TEST(ResolveEndpoint, AcceptsNumericForms) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"192.0.2.7:27950", "192.0.2.7:27950"}, {"[192.0.2.7]:27950", "192.0.2.7:27950"},
      {"192.0.2.7:0", "192.0.2.7:0"},         {"192.0.2.7:65535", "192.0.2.7:65535"},
      {"192.0.2.7:00080", "192.0.2.7:80"},    {"192.0.2.7:domain", "192.0.2.7:53"},
      {"localhost:27950", "127.0.0.1:27950"},
  };
  for (const Case& c : cases) {
    Result<Endpoint> resolved = resolveEndpoint(c.text);
    ASSERT_TRUE(resolved.ok()) << c.text << ": " << resolved.error;
    EXPECT_EQ(resolved.value.family(), AF_INET) << c.text;
    EXPECT_EQ(addressText(resolved.value), c.expected) << c.text;
  }
}

TEST(ResolveEndpoint, EmptyTextIsTheEmptyEndpoint) {
  Result<Endpoint> resolved = resolveEndpoint("");
  ASSERT_TRUE(resolved.ok());
  EXPECT_EQ(resolved.value.family(), AF_UNSPEC);
  EXPECT_EQ(resolved.value.length(), 0u);
  EXPECT_EQ(addressText(resolved.value), ":0");
}

TEST(ResolveEndpoint, RejectsBadForms) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"192.0.2.7", "missing port (expected host:port)"},
      {"192.0.2.7:", "missing port (expected host:port)"},
      {"192.0.2.7:1:2", "more than one ':' (expected host:port)"},
      {"::1", "more than one ':' (expected host:port)"},
      {"2001:db8::1:27950", "more than one ':' (expected host:port)"},
      {"[::1]:27950", "IPv6 address ::1 is not supported (an IPv4 host is needed)"},
      {"[::ffff:192.0.2.7]:27950",
       "IPv6 address ::ffff:192.0.2.7 is not supported (an IPv4 host is needed)"},
      {"[192.0.2.7]", "missing port (expected host:port)"},
      {"[192.0.2.7]x:1", "expected ':' after ']'"},
      {"[192.0.2.7]:1:2", "more than one ':' (expected host:port)"},
      {"[192.0.2.7:27950", "missing ']' after the host"},
      {":27950", "missing host (expected host:port)"},
      {"192.0.2.7:65536", "port 65536 is out of range 0-65535"},
      {"192.0.2.7:99999999999999999999", "port 99999999999999999999 is out of range 0-65535"},
      {"192.0.2.7:-1", "unknown UDP service '-1'"},
      {"192.0.2.7:no-such-service", "unknown UDP service 'no-such-service'"},
      // Cut at the NUL, these would read as 192.0.2.7 and as the service "domain".
      {"192.0.2.7\0\0\0\0:2"s, "NUL byte in the address"},
      {"192.0.2.7:domain\0x"s, "NUL byte in the address"},
  };
  for (const Case& c : cases) {
    Result<Endpoint> resolved = resolveEndpoint(c.text);
    EXPECT_FALSE(resolved.ok()) << testing::PrintToString(c.text);
    EXPECT_EQ(resolved.error, c.error) << testing::PrintToString(c.text);
  }
}

TEST(ParseEndpointText, ReadsNumbersAndLeavesNamesForTheLookUp) {
  Result<EndpointText> numeric = parseEndpointText("192.0.2.7:00080");
  ASSERT_TRUE(numeric.ok()) << numeric.error;
  ASSERT_TRUE(numeric.value.address && numeric.value.portNumber);
  EXPECT_EQ(ntohl(numeric.value.address->s_addr), 0xC0000207u);
  EXPECT_EQ(*numeric.value.portNumber, 80);

  Result<EndpointText> names = parseEndpointText("[game.example]:domain");
  ASSERT_TRUE(names.ok()) << names.error;
  EXPECT_EQ(names.value.host, "game.example");
  EXPECT_EQ(names.value.port, "domain");
  EXPECT_FALSE(names.value.address);
  EXPECT_FALSE(names.value.portNumber);
}

}  // namespace
