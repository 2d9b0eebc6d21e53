#include "query/requests.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

namespace {

Endpoint at(const char* text) {
  return resolveEndpoint(text).value;
}

Endpoint ipv6Loopback() {
  return ipv6Endpoint(in6addr_loopback.s6_addr, 5);
}

// An engine that has asked `asked`, as a run that sent it a status request.
QueryEngine engineThatAsked(const Endpoint& asked) {
  QuerySettings settings;
  settings.window = Deadline::max();
  QueryEngine engine = makeQueryEngine(settings);
  addNamedServer(engine, asked);
  DueRequests due;
  takeDue(engine, std::chrono::steady_clock::now(), 123, 10, due);
  return engine;
}

// Only a server that this run asked enters `lastSeen` or gets the time of its reply there; a
// reply from one remembered but not asked yet leaves its time as it was, and every reply is
// still printed.
TEST(RecordReply, RecordsOnlyServersThisRunAsked) {
  KnownServers known;
  QueryEngine engine = engineThatAsked(at("127.1.0.1:27960"));
  known.lastSeen.insert("127.1.0.1:27960", 5);  // remembered, then asked
  known.lastSeen.insert("127.1.0.2:27960", 5);  // remembered, not asked

  const std::int64_t before = unixSeconds();
  const Answer asked =
      recordReply(known, engine, at("127.1.0.1:27960"), "127.1.0.1:27960", 200, true);
  const std::int64_t after = unixSeconds();
  EXPECT_TRUE(asked.asked);
  ASSERT_TRUE(asked.ping);
  EXPECT_EQ(asked.ping->count(), 200 - 123);
  for (const auto& [from, sender] : {std::pair{at("127.1.0.2:27960"), "127.1.0.2:27960"},
                                     std::pair{at("127.2.0.1:27960"), "127.2.0.1:27960"},
                                     std::pair{ipv6Loopback(), "[::1]:5"}}) {
    const Answer answer = recordReply(known, engine, from, sender, 300, true);
    EXPECT_FALSE(answer.asked) << sender;
    EXPECT_TRUE(answer.print) << sender;
    EXPECT_FALSE(answer.ping) << sender;
  }
  // A sender not asked is printed once.
  const Answer again =
      recordReply(known, engine, at("127.2.0.1:27960"), "127.2.0.1:27960", 400, true);
  EXPECT_FALSE(again.asked);
  EXPECT_FALSE(again.print);

  ASSERT_EQ(known.lastSeen.size(), 2u);
  ASSERT_NE(known.lastSeen.find("127.1.0.1:27960"), nullptr);
  EXPECT_GE(*known.lastSeen.find("127.1.0.1:27960"), before);  // asked: seen now
  EXPECT_LE(*known.lastSeen.find("127.1.0.1:27960"), after);
  EXPECT_EQ(*known.lastSeen.find("127.1.0.2:27960"), 5);  // not asked: as it was
  EXPECT_EQ(known.lastSeen.find("127.2.0.1:27960"), nullptr);
  EXPECT_EQ(known.lastSeen.find("[::1]:5"), nullptr);
  EXPECT_EQ(finalCounts(engine).answered, 1u);
}

// A request taken back because it never went out leaves the server unasked: its reply, should
// one come, is not recorded.
TEST(RecordReply, ForgetsARequestTakenBack) {
  KnownServers known;
  QueryEngine engine = engineThatAsked(at("127.1.0.1:27960"));
  withdrawRequest(engine, at("127.1.0.1:27960"));
  EXPECT_FALSE(
      recordReply(known, engine, at("127.1.0.1:27960"), "127.1.0.1:27960", 200, true).asked);
  EXPECT_EQ(known.lastSeen.size(), 0u);
  EXPECT_EQ(finalCounts(engine).requests, 0u);
}

// A request that the system refuses to send (port 0, which no datagram can reach) is not
// counted among the requests sent, and that server is not asked again.
TEST(SendDueRequests, CountsOnlyTheRequestsThatWent) {
  Result<UdpSocket> socket = openUdpSocket();
  ASSERT_TRUE(socket.ok()) << socket.error;
  Result<UdpSocket> server = openUdpSocket();
  ASSERT_TRUE(server.ok()) << server.error;
  const Endpoint live =
      at(("127.0.0.1:" + std::to_string(localEndpoint(server.value).value.port())).c_str());
  QuerySettings settings;
  settings.window = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  QueryEngine engine = makeQueryEngine(settings);
  addNamedServer(engine, at("127.0.0.1:0"));
  addNamedServer(engine, live);
  finishRemembered(engine);
  KnownServers known;
  DueRequests due;
  const SentNow sent = sendDueRequests(socket.value, known, engine, due);
  EXPECT_EQ(due.status.size(), 2u);
  EXPECT_EQ(sent.status, 1u);
  const QueryCounts counts = finalCounts(engine);
  EXPECT_EQ(counts.requests, 1u);
  EXPECT_EQ(counts.unsent, 1u);
  EXPECT_EQ(counts.unanswered, 1u);  // the live one, until it answers
  ReceiveBatch batch(64);
  ASSERT_EQ(
      receiveBatch(server.value, std::chrono::steady_clock::now() + std::chrono::seconds(1), batch),
      ReceiveOutcome::kDatagrams);
  EXPECT_EQ(batch.count, 1u);
  // Long after, only the live server is asked again.
  DueRequests later;
  takeDue(engine, std::chrono::steady_clock::now() + std::chrono::seconds(2), 0, 10, later);
  ASSERT_EQ(later.status.size(), 1u);
  EXPECT_EQ(addressText(later.status[0]), addressText(live));
}

// A remembered server is known by its text: a reply from the same address under another text
// (a name in the cache, a number on the wire) is not a remembered server's.
TEST(RecordReply, KnowsARememberedServerByItsText) {
  KnownServers known;
  QueryEngine engine = engineThatAsked(at("127.9.0.1:1"));
  known.lastSeen.insert("localhost:27960", 5);
  recordReply(known, engine, at("127.0.0.1:27960"), "127.0.0.1:27960", 200, true);
  EXPECT_EQ(known.lastSeen.size(), 1u);
  EXPECT_EQ(*known.lastSeen.find("localhost:27960"), 5);
}

}  // namespace
