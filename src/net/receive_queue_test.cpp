#include "net/receive_queue.h"

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using namespace std::chrono_literals;

Endpoint loopbackAt(const UdpSocket& socket) {
  const Result<Endpoint> local = localEndpoint(socket);
  EXPECT_TRUE(local.ok()) << local.error;
  const std::uint8_t loopback[4] = {127, 0, 0, 1};
  return ipv4Endpoint(loopback, local.value.port());
}

// Sends `count` datagrams of `size` bytes to `to`, and waits until the kernel has handled them.
void sendDatagrams(const UdpSocket& from, const Endpoint& to, std::size_t count, std::size_t size) {
  const std::string datagram(size, 'x');
  for (std::size_t i = 0; i < count; ++i) {
    const Status sent = sendDatagram(from, to, datagram);
    ASSERT_TRUE(sent.ok()) << sent.error;
  }
}

// The queue's state is what the pacer and the summary go by: the bytes waiting in it, and the
// datagrams that found it full.
TEST(ReceiveQueue, TellsWhatWaitsInItAndWhatItDropped) {
  Result<UdpSocket> receiver = bindWildcard(AF_INET);
  ASSERT_TRUE(receiver.ok()) << receiver.error;
  Result<UdpSocket> sender = bindWildcard(AF_INET);
  ASSERT_TRUE(sender.ok()) << sender.error;
  ASSERT_TRUE(setReceiveBufferSize(receiver.value, 1).ok());  // the kernel's smallest queue

  Result<QueueState> empty = receiveQueueState(receiver.value);
  ASSERT_TRUE(empty.ok()) << empty.error;
  EXPECT_EQ(empty.value.queuedBytes, 0u);
  EXPECT_EQ(empty.value.drops, 0u);

  sendDatagrams(sender.value, loopbackAt(receiver.value), 1, 100);
  pollfd ready{receiver.value.fd.get(), POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 1000), 1);
  Result<QueueState> one = receiveQueueState(receiver.value);
  ASSERT_TRUE(one.ok()) << one.error;
  EXPECT_GT(one.value.queuedBytes, 100u);  // charged with the kernel's bookkeeping too
  EXPECT_EQ(one.value.drops, 0u);

  // Far more than the smallest queue holds.
  sendDatagrams(sender.value, loopbackAt(receiver.value), 200, 1000);
  Result<QueueState> full = receiveQueueState(receiver.value);
  ASSERT_TRUE(full.ok()) << full.error;
  EXPECT_GT(full.value.drops, 0u);
  EXPECT_LT(full.value.drops, 201u);
  const Result<std::size_t> size = receiveBufferSize(receiver.value);
  ASSERT_TRUE(size.ok()) << size.error;
  EXPECT_LE(full.value.queuedBytes, size.value + 2048);  // one datagram may overshoot the limit
}

// Beyond the system's limit where the process may (root), else up to it: the granted size is
// what the pacer is made for.
TEST(ReceiveQueue, GrantsAtLeastTheSystemsLimit) {
  Result<UdpSocket> socket = bindWildcard(AF_INET);
  ASSERT_TRUE(socket.ok()) << socket.error;
  const Result<std::size_t> before = receiveBufferSize(socket.value);
  ASSERT_TRUE(before.ok()) << before.error;
  ASSERT_TRUE(setReceiveBufferSize(socket.value, kSocketReceiveQueue).ok());
  const Result<std::size_t> after = receiveBufferSize(socket.value);
  ASSERT_TRUE(after.ok()) << after.error;
  EXPECT_GE(after.value, before.value);
  if (::geteuid() == 0) {
    EXPECT_EQ(after.value, 2 * static_cast<std::size_t>(kSocketReceiveQueue));
    EXPECT_FALSE(grantedQueue(socket.value).small());
  }
}

// A queue smaller than the one asked for is what makes a run pace its requests and open the list
// sockets; one whose size cannot be read counts as small, so the run is paced rather than flooded.
TEST(ReceiveQueue, GrantedQueueSmallerThanWantedIsSmall) {
  Result<UdpSocket> socket = bindWildcard(AF_INET);
  ASSERT_TRUE(socket.ok()) << socket.error;
  ASSERT_TRUE(setReceiveBufferSize(socket.value, 1).ok());
  const GrantedQueue granted = grantedQueue(socket.value);
  EXPECT_EQ(granted.bytes, receiveBufferSize(socket.value).value);
  EXPECT_GT(granted.bytes, 0u);
  EXPECT_TRUE(granted.small());

  UdpSocket closed;
  closed.family = AF_INET;
  EXPECT_EQ(grantedQueue(closed).bytes, 0u);
  EXPECT_TRUE(grantedQueue(closed).small());
}

// Each failure names the call it comes from.
TEST(ReceiveQueue, FailuresNameTheirCall) {
  UdpSocket closed;
  closed.family = AF_INET;
  EXPECT_EQ(receiveQueueState(closed).error, "getsockopt SO_MEMINFO: Bad file descriptor");
  EXPECT_EQ(receiveBufferSize(closed).error, "getsockopt SO_RCVBUF: Bad file descriptor");
  EXPECT_EQ(setReceiveBufferSize(closed, 4096).error,
            "setsockopt SO_RCVBUF 4096: Bad file descriptor");
  EXPECT_EQ(enableReceiveTimes(closed).error, "setsockopt SO_TIMESTAMPNS: Bad file descriptor");
}

}  // namespace
