#include "query/server_states.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

ServerKey keyAt(std::uint32_t address, std::uint16_t port) {
  return ipv4ServerKey(address, port);
}

// Every flag, the refusal and the request count come back from a slot as they were stored, each
// without the others: one bit of the packing lost or shared would change whom a run asks.
TEST(ServerStates, KeepsEachPartOfAStateApart) {
  std::vector<ServerState> states(9);
  states[0].listed = true;
  states[1].remembered = true;
  states[2].named = true;
  states[3].answered = true;
  states[4].answeredAgain = true;
  states[5].unsendable = true;
  states[6].refusal = 3;
  states[7].requests = ServerStates::kMostRequests;
  states[8].lastRequestAt = -123456789012345;
  ServerStates table;
  for (std::size_t i = 0; i < states.size(); ++i) {
    table.store(table.slotOf(keyAt(0x7F000001, static_cast<std::uint16_t>(i + 1))), states[i]);
  }
  for (std::size_t i = 0; i < states.size(); ++i) {
    SCOPED_TRACE(i);
    const std::optional<std::size_t> slot =
        table.findSlot(keyAt(0x7F000001, static_cast<std::uint16_t>(i + 1)));
    ASSERT_TRUE(slot);
    const ServerState got = table.at(*slot);
    const ServerState& want = states[i];
    EXPECT_EQ(got.listed, want.listed);
    EXPECT_EQ(got.remembered, want.remembered);
    EXPECT_EQ(got.named, want.named);
    EXPECT_EQ(got.answered, want.answered);
    EXPECT_EQ(got.answeredAgain, want.answeredAgain);
    EXPECT_EQ(got.unsendable, want.unsendable);
    EXPECT_EQ(got.refusal, want.refusal);
    EXPECT_EQ(got.requests, want.requests);
    EXPECT_EQ(got.lastRequestAt, want.lastRequestAt);
  }
  // A count past the most is kept at the most.
  ServerState many;
  many.requests = 200;
  table.set(keyAt(0x7F000002, 1), many);
  EXPECT_EQ(table.get(keyAt(0x7F000002, 1)).requests, ServerStates::kMostRequests);
}

// Growing the table many times over keeps every key with its state, and finds no key that was
// never added: not one at the same address on another port, nor one at the same port elsewhere.
TEST(ServerStates, GrowingKeepsEveryKeyAndFindsNoOther) {
  ServerStates table(HashKey{1, 2});
  constexpr std::uint32_t kServers = 20'000;
  for (std::uint32_t i = 0; i < kServers; ++i) {
    ServerState state;
    state.requests = static_cast<std::uint8_t>(i % 16);
    state.lastRequestAt = i;
    table.set(keyAt(0x0A000000 + i, 27960), state);
  }
  EXPECT_EQ(table.size(), kServers);
  std::uint32_t visited = 0;
  table.forEach([&](const ServerKey& key, const ServerState& state) {
    ++visited;
    ASSERT_TRUE(key.v4());
    EXPECT_EQ(static_cast<std::uint32_t>(state.lastRequestAt), *key.v4() - 0x0A000000);
  });
  EXPECT_EQ(visited, kServers);
  for (std::uint32_t i = 0; i < kServers; i += 97) {
    const ServerState state = table.get(keyAt(0x0A000000 + i, 27960));
    EXPECT_EQ(state.requests, i % 16) << i;
    EXPECT_EQ(state.lastRequestAt, i) << i;
  }
  EXPECT_FALSE(table.findSlot(keyAt(0x0A000000, 27961)));
  EXPECT_FALSE(table.findSlot(keyAt(0x0B000000, 27960)));
  EXPECT_FALSE(ServerStates().findSlot(keyAt(0x0A000000, 27960)));  // an empty table
  EXPECT_EQ(table.size(), kServers);                                // looking adds nothing
}

// The run's queues hold slots, not keys: a slot taken early still names its key and its state
// after the table has grown many times over, for IPv4 and IPv6 keys alike, and a key added again
// gets the slot it has.
TEST(ServerStates, ASlotStaysItsKeysWhileTheTableGrows) {
  ServerStates table(HashKey{3, 4});
  std::vector<std::pair<ServerKey, std::size_t>> slots;
  for (std::uint32_t i = 0; i < 5000; ++i) {
    ServerKey key = keyAt(0x0A000000 + i, 27960);
    if (i % 50 == 0) {
      key = ServerKey{};
      key.address = {0x20, 0x01, 0x0D, 0xB8};
      key.address[14] = static_cast<std::uint8_t>(i >> 8);
      key.address[15] = static_cast<std::uint8_t>(i);
      key.port = 27960;
    }
    const std::size_t slot = table.slotOf(key);
    table.store(slot, ServerState{.requests = static_cast<std::uint8_t>(i % 16),
                                  .lastRequestAt = std::int64_t{i}});
    slots.emplace_back(key, slot);
  }
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const auto& [key, slot] = slots[i];
    ASSERT_EQ(table.keyAt(slot), key) << i;
    EXPECT_EQ(table.at(slot).lastRequestAt, static_cast<std::int64_t>(i));
    EXPECT_EQ(table.at(slot).requests, i % 16);
    EXPECT_EQ(table.slotOf(key), slot);
  }
  EXPECT_EQ(table.size(), slots.size());
}

Endpoint at(const char* text) {
  return resolveEndpoint(text).value;
}

// An IPv4 server is one key whether it came as IPv4 or as IPv4-mapped IPv6; a key holds an IPv6
// address as well, and gives back the endpoint it was made of.
TEST(ServerKey, IsOneForBothFormsOfAnIPv4AddressAndHoldsIPv6) {
  Endpoint mapped{};
  mapped.address.v6.sin6_family = AF_INET6;
  ASSERT_EQ(inet_pton(AF_INET6, "::ffff:192.0.2.7", &mapped.address.v6.sin6_addr), 1);
  mapped.address.v6.sin6_port = htons(27960);
  const std::optional<ServerKey> v4 = serverKeyOf(at("192.0.2.7:27960"));
  ASSERT_TRUE(v4);
  EXPECT_EQ(serverKeyOf(mapped), v4);
  EXPECT_EQ(v4->v4(), 0xC0000207u);
  EXPECT_EQ(addressText(endpointOfServerKey(*v4)), "192.0.2.7:27960");
  EXPECT_LT(*v4, *serverKeyOf(at("192.0.2.7:27961")));
  EXPECT_LT(*serverKeyOf(at("192.0.2.7:27961")), *serverKeyOf(at("192.0.2.8:1")));

  ServerKey v6;
  ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::1", v6.address.data()), 1);
  v6.port = 5;
  EXPECT_FALSE(v6.v4());
  EXPECT_EQ(addressText(endpointOfServerKey(v6)), "[2001:db8::1]:5");
  ServerStates table;
  table.set(v6, ServerState{.requests = 1});
  EXPECT_EQ(table.get(v6).requests, 1);
  EXPECT_FALSE(table.findSlot(*v4));
}

}  // namespace
