#include "query/receiver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "net/receive_queue.h"
#include "protocol/datagram.h"

namespace {

using namespace std::chrono_literals;

// A receive that fails other than at the deadline ends the receiver at once, with the call that
// failed: retried, it would only fail again until the window closed.
TEST(ReceiveResponses, EndsAtAFailedReceiveAndNamesTheCall) {
  UdpSocket closed;  // no descriptor: every receive fails
  closed.family = AF_INET;
  QuerySettings settings;
  const Deadline deadline = std::chrono::steady_clock::now() + 10s;
  settings.window = deadline;
  RunState state(makeQueryEngine(settings));
  std::promise<Status> firstSent;
  std::future<Status> announced = firstSent.get_future();
  const ReplySeam seam = [](const std::vector<StatusReply>&) {};

  const ReceiveTotals totals = receiveResponses(closed, state, deadline, seam, firstSent);

  EXPECT_LT(std::chrono::steady_clock::now(), deadline - 5s) << "it waited for the window";
  EXPECT_EQ(totals.failure, "recvmmsg: Bad file descriptor");
  EXPECT_TRUE(announced.get().ok());
}

Endpoint loopbackOf(const UdpSocket& socket) {
  const std::uint8_t loopback[4] = {127, 0, 0, 1};
  return ipv4Endpoint(loopback, localEndpoint(socket).value.port());
}

// A list datagram of one server at 127.1.0.x:27960, which ends the list.
std::string listOf(std::uint8_t x) {
  std::string datagram = std::string(kOutOfBandHeader) + std::string(kListReplyCommand) + "\\";
  datagram += std::string{'\x7F', '\x01', '\x00', static_cast<char>(x), '\x6D', '\x38'};
  datagram += std::string("\\EOT\0\0\0", 7);
  return datagram;
}

// What the seam was handed, copied: the replies point into the batch.
struct Seen {
  std::string sender;
  bool ping = false;
  bool asked = false;
};

// A list is taken only from the address of a master it was sent to: the same datagram from
// another address is nothing to the run, and its server is not asked.
TEST(ReceiveResponses, TakesAListOnlyFromAMaster) {
  Result<UdpSocket> receiver = openUdpSocket();
  Result<UdpSocket> master = openUdpSocket();
  Result<UdpSocket> other = openUdpSocket();
  ASSERT_TRUE(receiver.ok() && master.ok() && other.ok());
  QuerySettings settings;
  const Deadline deadline = std::chrono::steady_clock::now() + 300ms;
  settings.window = deadline;
  RunState state(makeQueryEngine(settings));
  addMaster(state.engine(), loopbackOf(master.value));
  state.finishRemembered();
  ASSERT_TRUE(sendDatagram(other.value, loopbackOf(receiver.value), listOf(5)).ok());
  ASSERT_TRUE(sendDatagram(master.value, loopbackOf(receiver.value), listOf(6)).ok());
  std::promise<Status> firstSent;
  const ReplySeam seam = [](const std::vector<StatusReply>&) {};

  receiveResponses(receiver.value, state, deadline, seam, firstSent);

  const std::vector<Unanswered> asked = unansweredServers(state.engine());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(addressText(asked[0].server), "127.1.0.6:27960");
  EXPECT_EQ(finalCounts(state.engine()).listed, 1u);
}

// A status reply reaches the run's seam with the ping the kernel's time gives it; a server asked
// once has its first two replies printed, and a third only counted.
TEST(ReceiveResponses, HandsRepliesToTheSeamWithTheirPingAsTheEngineAllows) {
  Result<UdpSocket> receiver = openUdpSocket();
  Result<UdpSocket> server = openUdpSocket();
  Result<UdpSocket> silentMaster = openUdpSocket();  // keeps the run to its window
  ASSERT_TRUE(receiver.ok() && server.ok() && silentMaster.ok());
  ASSERT_TRUE(enableReceiveTimes(receiver.value).ok());
  QuerySettings settings;
  const Deadline deadline = std::chrono::steady_clock::now() + 500ms;
  settings.window = deadline;
  RunState state(makeQueryEngine(settings));
  addMaster(state.engine(), loopbackOf(silentMaster.value));
  addNamedServer(state.engine(), loopbackOf(server.value));
  state.finishRemembered();
  std::vector<Seen> seen;
  const ReplySeam seam = [&seen](const std::vector<StatusReply>& replies) {
    for (const StatusReply& reply : replies) {
      seen.push_back(Seen{std::string(reply.sender), reply.ping.has_value(), reply.asked});
    }
  };
  std::promise<Status> firstSent;
  std::thread receiving(
      [&] { receiveResponses(receiver.value, state, deadline, seam, firstSent); });

  ReceiveBatch request(64);
  const ReceiveOutcome got =
      receiveBatch(server.value, std::chrono::steady_clock::now() + 1s, request);
  const std::string reply = std::string(kOutOfBandHeader) + "statusResponse\n\\a\\1\n";
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(sendDatagram(server.value, loopbackOf(receiver.value), reply).ok());
  }
  receiving.join();

  ASSERT_EQ(got, ReceiveOutcome::kDatagrams);
  EXPECT_EQ(request.datagram(0), kStatusRequest);
  const std::string sender = addressText(loopbackOf(server.value));
  ASSERT_EQ(seen.size(), 2u);
  for (const Seen& one : seen) {
    EXPECT_EQ(one.sender, sender);
    EXPECT_TRUE(one.ping);
    EXPECT_TRUE(one.asked);
  }
  const QueryCounts counts = finalCounts(state.engine());
  EXPECT_EQ(counts.answered, 1u);
  EXPECT_EQ(counts.notPrinted, 1u);
}

}  // namespace
