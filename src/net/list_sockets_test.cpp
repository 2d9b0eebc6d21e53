#include "net/list_sockets.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "net/receive_queue.h"
#include "net/udp_socket.h"

namespace {

using namespace std::chrono_literals;

// The port that `socket` is bound to.
std::uint16_t portOf(const UdpSocket& socket) {
  const Result<Endpoint> local = localEndpoint(socket);
  EXPECT_TRUE(local.ok()) << local.error;
  return local.value.port();
}

// Every datagram on the program's port is read, from whichever socket holds it; only those that
// start as a list reply may go to the list sockets, so that status replies keep their order.
TEST(ListSockets, TakeOnlyListsAndEveryDatagramIsRead) {
  Result<UdpSocket> opened = openUdpSocket();
  ASSERT_TRUE(opened.ok()) << opened.error;
  UdpSocket& socket = opened.value;
  ASSERT_TRUE(setReceiveBufferSize(socket, 1 << 20).ok());
  ASSERT_TRUE(addListSockets(socket, 3, 1 << 20).ok());
  ASSERT_EQ(socket.listFds.size(), 3u);

  Result<UdpSocket> peer = openUdpSocket();
  ASSERT_TRUE(peer.ok()) << peer.error;
  const std::uint8_t loopback[4] = {127, 0, 0, 1};
  const Endpoint to = ipv4Endpoint(loopback, portOf(socket));
  std::vector<std::string> statuses;
  for (int i = 0; i < 200; ++i) {
    const std::string list = "\xFF\xFF\xFF\xFFgetserversResponse\\" + std::to_string(i);
    ASSERT_TRUE(sendDatagram(peer.value, to, list).ok());
    // Status replies, a command without an end byte and datagrams too short to hold a command.
    statuses.push_back("\xFF\xFF\xFF\xFFstatusResponse\n\\n\\" + std::to_string(i));
    statuses.push_back(i % 2 == 0 ? "\xFF\xFF\xFF\xFFget" : std::string(i % 9, 'g'));
    for (const std::string& datagram : {statuses[statuses.size() - 2], statuses.back()}) {
      if (!datagram.empty()) {
        ASSERT_TRUE(sendDatagram(peer.value, to, datagram).ok());
      }
    }
  }
  std::erase(statuses, std::string());

  // Each list socket holds some of the lists.
  for (const UniqueFd& list : socket.listFds) {
    pollfd ready{list.get(), POLLIN, 0};
    EXPECT_EQ(poll(&ready, 1, 1000), 1);
  }
  // All is read, every other datagram from the program's own socket in the order it was sent.
  std::vector<std::string> received;
  std::size_t lists = 0;
  ReceiveBatch batch(4096);
  const Deadline deadline = std::chrono::steady_clock::now() + 2s;
  while (received.size() + lists < statuses.size() + 200 &&
         receiveBatch(socket, deadline, batch) == ReceiveOutcome::kDatagrams) {
    for (std::size_t i = 0; i < batch.count; ++i) {
      if (batch.datagram(i).starts_with("\xFF\xFF\xFF\xFFgetserversResponse")) {
        ++lists;
      } else {
        received.emplace_back(batch.datagram(i));
      }
    }
  }
  EXPECT_EQ(lists, 200u);
  EXPECT_EQ(received, statuses);
  Result<QueueState> state = receiveQueueState(socket);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state.value.drops, 0u);
}

}  // namespace
