#include "net/udp_socket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The port that `socket` is bound to.
std::uint16_t portOf(const UdpSocket& socket) {
  const Result<Endpoint> local = localEndpoint(socket);
  EXPECT_TRUE(local.ok()) << local.error;
  return local.value.port();
}

// No status request goes out once the deadline has passed; before it, all of them do.
TEST(StatusQueries, GoOutOnlyBeforeTheDeadline) {
  Result<UdpSocket> opened = openUdpSocket();
  ASSERT_TRUE(opened.ok()) << opened.error;
  Result<UdpSocket> server = openUdpSocket();
  ASSERT_TRUE(server.ok()) << server.error;
  const std::uint8_t loopback[4] = {127, 0, 0, 1};
  const std::vector<Endpoint> servers(200, ipv4Endpoint(loopback, portOf(server.value)));

  EXPECT_EQ(sendStatusQueries(opened.value, servers, std::chrono::steady_clock::now() - 1ms), 0u);
  pollfd ready{server.value.fd.get(), POLLIN, 0};
  EXPECT_EQ(poll(&ready, 1, 100), 0) << "a request went out after the deadline";

  EXPECT_EQ(sendStatusQueries(opened.value, servers, std::chrono::steady_clock::now() + 10s),
            servers.size());
  std::size_t received = 0;
  ReceiveBatch batch(64);
  while (received < servers.size() &&
         receiveBatch(server.value, std::chrono::steady_clock::now() + 1s, batch) ==
             ReceiveOutcome::kDatagrams) {
    received += batch.count;
  }
  EXPECT_EQ(received, servers.size());
}

// A full buffer may take the same request later; every other failure is the system refusing
// that destination, as it will again.
TEST(StatusQueries, TellAFullBufferFromARefusal) {
  for (const int error : {EAGAIN, EWOULDBLOCK, ENOBUFS, ENOMEM}) {
    EXPECT_TRUE(sendMayGoLater(error)) << std::strerror(error);
  }
  for (const int error :
       {EACCES, EINVAL, ENETUNREACH, EHOSTUNREACH, EPERM, EMSGSIZE, EAFNOSUPPORT, EBADF}) {
    EXPECT_FALSE(sendMayGoLater(error)) << std::strerror(error);
    // Only a packet filter's drop is loss rather than a refusal.
    EXPECT_EQ(sendWasDropped(error), error == EPERM) << std::strerror(error);
  }
}

// Each failure names the call and what it was asked, before the cause.
TEST(UdpSocketFailures, NameTheirCall) {
  Result<UdpSocket> taken = bindWildcard(AF_INET);
  ASSERT_TRUE(taken.ok()) << taken.error;
  const std::uint16_t port = portOf(taken.value);
  const Result<UdpSocket> again = bindWildcard(AF_INET, port);
  EXPECT_EQ(again.error, "bind 0.0.0.0:" + std::to_string(port) + ": Address already in use");

  UdpSocket closed;
  closed.family = AF_INET;
  ReceiveBatch batch(64);
  EXPECT_EQ(receiveBatch(closed, std::chrono::steady_clock::now() + 10s, batch),
            ReceiveOutcome::kFailed);
  EXPECT_EQ(batch.failure, "recvmmsg: Bad file descriptor");
  const std::uint8_t loopback[4] = {127, 0, 0, 1};
  EXPECT_EQ(sendDatagram(closed, ipv4Endpoint(loopback, 9), "x").error,
            "sendto 127.0.0.1:9: Bad file descriptor");
  EXPECT_EQ(localEndpoint(closed).error, "getsockname: Bad file descriptor");
}

}  // namespace
