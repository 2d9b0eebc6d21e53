/*
 * Checks the list rules against tables of address texts: the scope of IPv4 and IPv6 addresses, the
 * refusal of list entries for each master scope, and the per-address tallies filled well past
 * their starting size. The helpers v4 and endpoint parse the texts with inet_pton, so each case
 * reads as the address it tests. Each IPv4 scope case is checked twice, directly and through an
 * Endpoint, so scopeOf must agree with scopeOfV4.
 */
#include "query/list_rules.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

namespace {

std::uint32_t v4(const char* text) {
  in_addr address{};
  inet_pton(AF_INET, text, &address);
  return ntohl(address.s_addr);
}

// IPv4 is tried first, and only the family whose parse succeeded is set.
Endpoint endpoint(const char* text) {
  Endpoint result;
  if (inet_pton(AF_INET, text, &result.address.v4.sin_addr) == 1) {
    result.address.v4.sin_family = AF_INET;
  } else if (inet_pton(AF_INET6, text, &result.address.v6.sin6_addr) == 1) {
    result.address.v6.sin6_family = AF_INET6;
  }
  result.address.v4.sin_port = htons(27950);
  return result;
}

TEST(ListRules, ScopesOfAddresses) {
  struct Case {
    const char* address;
    AddressScope scope;
  };
  const Case cases[] = {
      {"127.0.0.1", AddressScope::kLoopback},     {"127.255.255.255", AddressScope::kLoopback},
      {"10.0.0.1", AddressScope::kPrivate},       {"10.255.255.255", AddressScope::kPrivate},
      {"172.16.0.1", AddressScope::kPrivate},     {"172.31.255.255", AddressScope::kPrivate},
      {"172.15.255.255", AddressScope::kPublic},  {"172.32.0.0", AddressScope::kPublic},
      {"192.168.0.1", AddressScope::kPrivate},    {"192.169.0.1", AddressScope::kPublic},
      {"100.64.0.1", AddressScope::kPrivate},     {"100.127.255.255", AddressScope::kPrivate},
      {"100.63.255.255", AddressScope::kPublic},  {"100.128.0.0", AddressScope::kPublic},
      {"169.254.1.1", AddressScope::kPrivate},    {"169.253.1.1", AddressScope::kPublic},
      {"192.0.2.7", AddressScope::kPublic},       {"198.51.100.7", AddressScope::kPublic},
      {"126.255.255.255", AddressScope::kPublic}, {"128.0.0.0", AddressScope::kPublic},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scopeOfV4(v4(c.address)), c.scope) << c.address;
    EXPECT_EQ(scopeOf(endpoint(c.address)), c.scope) << c.address;
  }
  // Mapped and 64:ff9b:: addresses take the scope of the IPv4 address they embed, while all of
  // 64:ff9b:1::/48 is private. 64:ff9b:0:0:1:: has a nonzero byte past the first 96 bits of the
  // well-known prefix, so it embeds no IPv4 address and is public.
  const Case v6[] = {
      {"::1", AddressScope::kLoopback},
      {"::ffff:127.0.0.1", AddressScope::kLoopback},
      {"::ffff:10.1.2.3", AddressScope::kPrivate},
      {"fd12::1", AddressScope::kPrivate},
      {"fc00::1", AddressScope::kPrivate},
      {"fe80::1", AddressScope::kPrivate},
      {"2001:db8::1", AddressScope::kPublic},
      {"::ffff:192.0.2.7", AddressScope::kPublic},
      // A NAT64 translator on the way sends to the IPv4 address that the prefix embeds.
      {"64:ff9b::127.0.0.1", AddressScope::kLoopback},
      {"64:ff9b::10.1.2.3", AddressScope::kPrivate},
      {"64:ff9b::192.168.0.1", AddressScope::kPrivate},
      {"64:ff9b::192.0.2.7", AddressScope::kPublic},
      {"64:ff9b:1::192.0.2.7", AddressScope::kPrivate},
      {"64:ff9b:1:ffff::1", AddressScope::kPrivate},
      {"64:ff9b:2::1", AddressScope::kPublic},
      {"64:ff9b:0:0:1::10.1.2.3", AddressScope::kPublic},
  };
  for (const Case& c : v6) {
    EXPECT_EQ(scopeOf(endpoint(c.address)), c.scope) << c.address;
  }
}

TEST(ListRules, RefusesAllButUnicastAddressesNoNearerThanTheMaster) {
  struct Case {
    const char* address;
    std::uint16_t port;
    AddressScope master;
    Refusal refusal;
  };
  constexpr auto kPublic = AddressScope::kPublic;
  constexpr auto kPrivate = AddressScope::kPrivate;
  constexpr auto kLoopback = AddressScope::kLoopback;
  const Case cases[] = {
      {"198.51.100.7", 27960, kPublic, Refusal::kNone},
      {"198.51.100.7", 0, kPublic, Refusal::kNoServer},
      {"198.51.100.7", 1, kPublic, Refusal::kNone},
      {"0.0.0.0", 27960, kLoopback, Refusal::kNoServer},
      {"0.255.255.255", 27960, kLoopback, Refusal::kNoServer},
      {"1.0.0.0", 27960, kPublic, Refusal::kNone},
      {"224.0.0.1", 27960, kLoopback, Refusal::kNoServer},
      {"239.255.255.255", 27960, kLoopback, Refusal::kNoServer},
      {"223.255.255.255", 27960, kPublic, Refusal::kNone},
      {"240.0.0.1", 27960, kLoopback, Refusal::kNoServer},
      {"255.255.255.255", 27960, kLoopback, Refusal::kNoServer},
      // The scope rule: a master can make the run ask nothing nearer than itself.
      {"127.0.0.1", 27960, kPublic, Refusal::kTooNear},
      {"10.0.0.1", 27960, kPublic, Refusal::kTooNear},
      {"169.254.0.1", 27960, kPublic, Refusal::kTooNear},
      {"127.0.0.1", 27960, kPrivate, Refusal::kTooNear},
      {"192.168.1.1", 27960, kPrivate, Refusal::kNone},
      {"198.51.100.7", 27960, kPrivate, Refusal::kNone},
      {"127.0.0.1", 27960, kLoopback, Refusal::kNone},
      {"10.0.0.1", 27960, kLoopback, Refusal::kNone},
      {"198.51.100.7", 27960, kLoopback, Refusal::kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusalOf(v4(c.address), c.port, c.master), c.refusal)
        << c.address << ':' << c.port << " from scope " << static_cast<int>(c.master);
  }
  // IPv6 entries: the same rules, with their own unusable addresses and scopes.
  const Case v6[] = {
      {"2001:db8::7", 27960, kPublic, Refusal::kNone},
      {"2001:db8::7", 0, kPublic, Refusal::kNoServer},
      {"::", 27960, kLoopback, Refusal::kNoServer},
      {"ff02::1", 27960, kLoopback, Refusal::kNoServer},
      {"ff0e::1", 27960, kLoopback, Refusal::kNoServer},
      {"fe00::1", 27960, kPublic, Refusal::kNone},
      {"::ffff:224.0.0.1", 27960, kLoopback, Refusal::kNoServer},
      {"::ffff:198.51.100.7", 27960, kPublic, Refusal::kNone},
      {"::1", 27960, kPublic, Refusal::kTooNear},
      {"::1", 27960, kPrivate, Refusal::kTooNear},
      {"fd00::1", 27960, kPublic, Refusal::kTooNear},
      {"fe80::1", 27960, kPublic, Refusal::kTooNear},
      {"::ffff:127.0.0.1", 27960, kPrivate, Refusal::kTooNear},
      {"fd00::1", 27960, kPrivate, Refusal::kNone},
      {"::1", 27960, kLoopback, Refusal::kNone},
      {"fe80::1", 27960, kLoopback, Refusal::kNone},
      {"64:ff9b::198.51.100.7", 27960, kPublic, Refusal::kNone},
      {"64:ff9b::10.0.0.1", 27960, kPublic, Refusal::kTooNear},
      {"64:ff9b::127.0.0.1", 27960, kPrivate, Refusal::kTooNear},
      {"64:ff9b:1::a00:1", 27960, kPublic, Refusal::kTooNear},
      {"64:ff9b::224.0.0.1", 27960, kLoopback, Refusal::kNoServer},
      {"64:ff9b::255.255.255.255", 27960, kLoopback, Refusal::kNoServer},
      {"64:ff9b::0.1.2.3", 27960, kLoopback, Refusal::kNoServer},
  };
  for (const Case& c : v6) {
    Ipv6Bytes address{};
    // A text that fails to parse stops the loop, rather than testing the all-zero bytes left in
    // address.
    ASSERT_EQ(inet_pton(AF_INET6, c.address, address.data()), 1) << c.address;
    EXPECT_EQ(refusalOfV6(address, c.port, c.master), c.refusal)
        << c.address << ':' << c.port << " from scope " << static_cast<int>(c.master);
  }
}

// With a limit of 2, the third takeOne at each address returns false and adds nothing, so every
// count ends at exactly 2.
TEST(ListRules, CountsServersAtEachAddressUpToTheLimit) {
  AddressCounts counts(HashKey{1, 2});
  // Enough addresses for the table to grow several times.
  for (std::uint32_t address = 1; address <= 5000; ++address) {
    for (unsigned i = 0; i < 3; ++i) {
      EXPECT_EQ(counts.takeOne(address, 2), i < 2) << address;
    }
  }
  for (std::uint32_t address = 1; address <= 5000; ++address) {
    ASSERT_EQ(counts.countAt(address), 2u) << address;
  }
  EXPECT_EQ(counts.countAt(5001), 0u);
  // A limit of 0 refuses the first server, and the refused one is not counted.
  EXPECT_FALSE(counts.takeOne(5001, 0));
  EXPECT_EQ(counts.countAt(5001), 0u);

  // IPv6 addresses that differ in any byte are counted apart.
  Ipv6AddressCounts v6(HashKey{1, 2});
  // Each address differs from the others in just one of the 12 bytes after 2001:db8, so the hash
  // and the comparison must use every byte. i % 12 picks the byte and 1 + i / 12 its value: i = 13
  // sets byte 5 to 2. For i below 3000 the value stays at most 250, and each (byte, value) pair is
  // distinct.
  const auto address = [](std::uint32_t i) {
    Ipv6Bytes bytes{0x20, 0x01, 0x0d, 0xb8};
    bytes[i % 12 + 4] = static_cast<std::uint8_t>(1 + i / 12);
    return bytes;
  };
  for (std::uint32_t i = 0; i < 3000; ++i) {
    for (unsigned k = 0; k < 3; ++k) {
      EXPECT_EQ(v6.takeOne(address(i), 2), k < 2) << i;
    }
  }
  for (std::uint32_t i = 0; i < 3000; ++i) {
    ASSERT_EQ(v6.countAt(address(i)), 2u) << i;
  }
  // 2001:: with all other bytes zero was never taken, so its count is 0.
  EXPECT_EQ(v6.countAt(Ipv6Bytes{0x20, 0x01}), 0u);
}

}  // namespace
