#include "common/endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Overloads the library's byte-based ipv6Endpoint, chosen by the const char* argument, so cases
// can be written as text. A text that inet_pton rejects fails the expectation, and the test goes
// on.
Endpoint ipv6Endpoint(const char* text, std::uint16_t port) {
  Endpoint endpoint;
  endpoint.address.v6.sin6_family = AF_INET6;
  endpoint.address.v6.sin6_port = htons(port);
  EXPECT_EQ(inet_pton(AF_INET6, text, &endpoint.address.v6.sin6_addr), 1) << text;
  return endpoint;
}

// The zero and all-255 cases cover the shortest and the longest IPv4 text the buffer must hold.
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

TEST(AddressText, WritesIpv6AsRfc5952Asks) {
  struct Case {
    const char* address;
    const char* expected;
  };
  // "2001:0:0:1:0:0:0:1" has the runs [1, 3) and [4, 7), and the longer second one becomes "::".
  // "0:0:1:0:0:0:0:0" likewise keeps its leading zeros as "0:0" because the later run is longer.
  const Case cases[] = {
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "[2001:db8::1]:1"},  // lowercase, no zeros
      {"2001:db8:0:1:1:1:1:1", "[2001:db8:0:1:1:1:1:1]:1"},            // one zero group stays
      {"2001:db8:0:0:1:0:0:1", "[2001:db8::1:0:0:1]:1"},               // the first of equal runs
      {"2001:0:0:1:0:0:0:1", "[2001:0:0:1::1]:1"},                     // the longest run
      {"0:0:0:0:0:0:0:0", "[::]:1"},
      {"1:0:0:0:0:0:0:0", "[1::]:1"},
      {"0:0:1:0:0:0:0:0", "[0:0:1::]:1"},
      {"fe80::abcd:ef01", "[fe80::abcd:ef01]:1"},
      // No dotted tail but for IPv4-mapped addresses, which are printed as IPv4.
      {"::1:2", "[::1:2]:1"},
      {"::102:304", "[::102:304]:1"},
      {"::ffff:0:102:304", "[::ffff:0:102:304]:1"},
      {"64:ff9b::c000:207", "[64:ff9b::c000:207]:1"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(addressText(ipv6Endpoint(c.address, 1)), c.expected) << c.address;
  }
  // Appending keeps what the string held, and port 65535 is the longest port text.
  std::string appended = "x";
  appendAddressText(ipv6Endpoint("2001:db8::1", 65535), appended);
  EXPECT_EQ(appended, "x[2001:db8::1]:65535");
}

TEST(AddressText, ReadsBackAReceivedAddress) {
  Endpoint sent = ipv6Endpoint("::ffff:127.0.0.1", 40000);
  // Passing the full sockaddr_in6 length gives back the endpoint, which prints as IPv4 because it
  // is mapped.
  Endpoint received = endpointFromSocketAddress(&sent.address.any, sizeof(sockaddr_in6));
  EXPECT_EQ(addressText(received), "127.0.0.1:40000");
  // A truncated address is not trusted.
  EXPECT_EQ(addressText(endpointFromSocketAddress(&sent.address.any, 8)), ":0");
}

// `family` defaults to AF_INET, so the mapped case also checks that the result is an IPv4
// endpoint.
TEST(ResolveEndpoint, AcceptsNumericForms) {
  struct Case {
    const char* text;
    const char* expected;
    int family = AF_INET;
  };
  const Case cases[] = {
      {"192.0.2.7:27950", "192.0.2.7:27950"},
      {"[192.0.2.7]:27950", "192.0.2.7:27950"},
      {"192.0.2.7:0", "192.0.2.7:0"},
      {"192.0.2.7:65535", "192.0.2.7:65535"},
      {"192.0.2.7:00080", "192.0.2.7:80"},
      {"192.0.2.7:domain", "192.0.2.7:53"},
      {"localhost:27950", "127.0.0.1:27950"},
      {"[::1]:27950", "[::1]:27950", AF_INET6},
      {"[2001:DB8:0:0::1]:00080", "[2001:db8::1]:80", AF_INET6},
      {"[2001:db8::1]:domain", "[2001:db8::1]:53", AF_INET6},
      // An IPv4-mapped address is the IPv4 address it maps.
      {"[::ffff:192.0.2.7]:27950", "192.0.2.7:27950"},
  };
  for (const Case& c : cases) {
    Result<Endpoint> resolved = resolveEndpoint(c.text);
    ASSERT_TRUE(resolved.ok()) << c.text << ": " << resolved.error;
    EXPECT_EQ(resolved.value.family(), c.family) << c.text;
    EXPECT_EQ(addressText(resolved.value), c.expected) << c.text;
  }
}

// The empty endpoint has length 0, which is what makes every send to it fail.
TEST(ResolveEndpoint, EmptyTextIsTheEmptyEndpoint) {
  Result<Endpoint> resolved = resolveEndpoint("");
  ASSERT_TRUE(resolved.ok());
  EXPECT_EQ(resolved.value.family(), AF_UNSPEC);
  EXPECT_EQ(resolved.value.length(), 0u);
  EXPECT_EQ(addressText(resolved.value), ":0");
}

// `text` is a std::string so that the literals with "s" keep their embedded NUL bytes. Each error
// is compared in full.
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
      {"::1:27950", "more than one ':' (expected host:port)"},
      {"[::1]", "missing port (expected host:port)"},
      {"[::1]27950", "expected ':' after ']'"},
      {"[::1:27950", "missing ']' after the host"},
      {"[2001:db8::g]:27950", "invalid IPv6 address 2001:db8::g"},
      {"[2001:db8:::1]:27950", "invalid IPv6 address 2001:db8:::1"},
      {"[fe80::1%lo]:27950", "invalid IPv6 address fe80::1%lo"},
      {"[:]:27950", "invalid IPv6 address :"},
      {"[::1]:65536", "port 65536 is out of range 0-65535"},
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

// An empty `expected` with the default error "" means success with no endpoints, which is what the
// empty text gives.
TEST(LookUpEndpoints, GivesTheFirstOfEachFamilyThatIsAsked) {
  using F = AddressFamilies;
  struct Case {
    const char* text;
    F families;
    std::vector<std::string> expected;  // or, when empty, the error
    const char* error = "";
  };
  const Case cases[] = {
      {"192.0.2.7:1", F::kBoth, {"192.0.2.7:1"}},
      {"192.0.2.7:1", F::kIpv4, {"192.0.2.7:1"}},
      {"192.0.2.7:1", F::kIpv6, {}, "IPv4 address 192.0.2.7 with IPv6 only"},
      {"[::1]:2", F::kBoth, {"[::1]:2"}},
      {"[::1]:2", F::kIpv6, {"[::1]:2"}},
      {"[::1]:2", F::kIpv4, {}, "IPv6 address ::1 with IPv4 only"},
      {"localhost:3", F::kIpv4, {"127.0.0.1:3"}},
      {"", F::kBoth, {}},
      {"[::1]:no-such-service", F::kBoth, {}, "unknown UDP service 'no-such-service'"},
  };
  for (const Case& c : cases) {
    const EndpointsLookup found = lookUpEndpoints(c.text, c.families);
    // For the successful cases this expects Result to carry no error text.
    EXPECT_EQ(found.endpoints.error, c.error) << c.text;
    std::vector<std::string> texts;
    for (const Endpoint& endpoint : found.endpoints.value) {
      texts.push_back(addressText(endpoint));
    }
    EXPECT_EQ(texts, c.expected) << c.text;
  }
  // A name: IPv4 first, at most one of each family, whatever else the system's hosts hold.
  const EndpointsLookup both = lookUpEndpoints("localhost:4", F::kBoth);
  ASSERT_TRUE(both.endpoints.ok()) << both.endpoints.error;
  ASSERT_GE(both.endpoints.value.size(), 1u);
  ASSERT_LE(both.endpoints.value.size(), 2u);
  EXPECT_EQ(addressText(both.endpoints.value[0]), "127.0.0.1:4");
  if (both.endpoints.value.size() == 2) {
    EXPECT_EQ(both.endpoints.value[1].family(), AF_INET6);
    EXPECT_EQ(both.endpoints.value[1].port(), 4);
  }
}

// Covers a numeric text, a bracketed name with a service, and a bracketed IPv6 address.
TEST(ParseEndpointText, ReadsNumbersAndLeavesNamesForTheLookUp) {
  Result<EndpointText> numeric = parseEndpointText("192.0.2.7:00080");
  ASSERT_TRUE(numeric.ok()) << numeric.error;
  ASSERT_TRUE(numeric.value.address && numeric.value.portNumber);
  // ntohl turns the stored network-order address into one number to compare.
  EXPECT_EQ(ntohl(numeric.value.address->s_addr), 0xC0000207u);
  EXPECT_EQ(*numeric.value.portNumber, 80);

  // Brackets around a name are accepted, and the name and service are returned unread.
  Result<EndpointText> names = parseEndpointText("[game.example]:domain");
  ASSERT_TRUE(names.ok()) << names.error;
  EXPECT_EQ(names.value.host, "game.example");
  EXPECT_EQ(names.value.port, "domain");
  EXPECT_FALSE(names.value.address);
  EXPECT_FALSE(names.value.portNumber);
  EXPECT_FALSE(names.value.numeric());

  Result<EndpointText> ipv6 = parseEndpointText("[2001:db8::7]:27960");
  ASSERT_TRUE(ipv6.ok()) << ipv6.error;
  ASSERT_TRUE(ipv6.value.ipv6Address);
  EXPECT_FALSE(ipv6.value.address);
  EXPECT_TRUE(ipv6.value.numeric());
  EXPECT_EQ(ipv6.value.host, "2001:db8::7");
  // The last byte comes from the final group "7" of "2001:db8::7".
  EXPECT_EQ(ipv6.value.ipv6Address->s6_addr[15], 7);
}

// The cache's loader makes the endpoint of a numeric line from its parsed text, without reading
// it again: the same endpoint as the look-up gives, for each form a number may take.
TEST(NumericEndpoint, IsTheEndpointThatTheLookUpGives) {
  // Covers a port with leading zeros, bracketed IPv4, IPv4-mapped, plain IPv6, port 0 and the
  // all-zero IPv4 address.
  for (const char* text : {"192.0.2.7:00080", "[192.0.2.7]:1", "[::ffff:192.0.2.7]:27960",
                           "[2001:db8::7]:27960", "[::1]:0", "0.0.0.0:65535"}) {
    SCOPED_TRACE(text);
    const Result<EndpointText> parsed = parseEndpointText(text);
    const Result<Endpoint> looked = resolveEndpoint(text);
    ASSERT_TRUE(parsed.ok() && parsed.value.numeric() && looked.ok());
    const Endpoint made = numericEndpoint(parsed.value);
    // Only `length()` bytes are compared, which covers the whole sockaddr of each family.
    ASSERT_EQ(made.length(), looked.value.length());
    EXPECT_EQ(std::memcmp(&made.address, &looked.value.address, made.length()), 0)
        << addressText(made) << " " << addressText(looked.value);
  }
}

}  // namespace
