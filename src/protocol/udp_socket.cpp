/*
 * Opens the program's UDP socket, trying an IPv6 dual-stack socket bound to the wildcard address
 * first and an IPv4 one if that fails. The socket's family, recorded at open, decides how
 * sendDatagram addresses a destination: an IPv4 endpoint is rewritten as an IPv4-mapped IPv6
 * address on a dual-stack socket. receiveDatagram reads without blocking first and waits in ppoll
 * only when nothing is queued. It checks the deadline before every try.
 */
#include "protocol/udp_socket.h"

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "protocol/datagram.h"

namespace {

// Must run right after the failing call, before anything else can change errno.
std::string errnoText() {
  return std::strerror(errno);
}

Result<UdpSocket> bindWildcard(int family) {
  using R = Result<UdpSocket>;
  UdpSocket socket;
  socket.family = family;
  socket.fd.reset(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.fd.valid()) {
    return R::failure(errnoText());
  }
  Endpoint local;
  if (family == AF_INET6) {
    // Dual-stack: IPv4 peers arrive as IPv4-mapped addresses on the same socket.
    int off = 0;
    // Turned off explicitly rather than left to the system default; if this fails, the IPv6
    // attempt fails and openUdpSocket falls back to IPv4.
    if (setsockopt(socket.fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
      return R::failure(errnoText());
    }
    local.address.v6.sin6_family = AF_INET6;
    local.address.v6.sin6_addr = in6addr_any;
  } else {
    local.address.v4.sin_family = AF_INET;
    local.address.v4.sin_addr.s_addr = htonl(INADDR_ANY);
  }
  if (bind(socket.fd.get(), &local.address.any, local.length()) != 0) {
    return R::failure(errnoText());
  }
  return R::success(std::move(socket));
}

}  // namespace

Result<UdpSocket> openUdpSocket() {
  // Any IPv6 failure, such as a system without IPv6, leads to IPv4. Only the IPv4 error text is
  // then reported.
  Result<UdpSocket> dualStack = bindWildcard(AF_INET6);
  if (dualStack.ok()) {
    return dualStack;
  }
  return bindWildcard(AF_INET);
}

Status sendDatagram(const UdpSocket& socket, const Endpoint& to, std::string_view bytes) {
  // An unset endpoint is refused before any system call.
  if (to.family() == AF_UNSPEC) {
    return Status::failure("no destination address");
  }
  Endpoint destination = to;
  if (socket.family == AF_INET6 && to.family() == AF_INET) {
    destination = Endpoint{};
    sockaddr_in6& mapped = destination.address.v6;
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = to.address.v4.sin_port;
    mapped.sin6_addr.s6_addr[10] = 0xFF;
    mapped.sin6_addr.s6_addr[11] = 0xFF;
    std::memcpy(mapped.sin6_addr.s6_addr + 12, &to.address.v4.sin_addr, 4);
  } else if (socket.family != to.family()) {
    return Status::failure("address family not supported by the socket");
  }
  // Only an interrupted call is retried; any other error, including a full send buffer, is
  // returned as a failure.
  for (;;) {
    ssize_t sent = sendto(socket.fd.get(), bytes.data(), bytes.size(), 0, &destination.address.any,
                          destination.length());
    if (sent >= 0) {
      return Status::success();
    }
    if (errno != EINTR) {
      return Status::failure(errnoText());
    }
  }
}

Status sendStatusQuery(const UdpSocket& socket, const Endpoint& server) {
  return sendDatagram(socket, server, kStatusRequest);
}

namespace {

// Time left until `deadline`, never rounded down, for ppoll.
timespec remainingTime(Deadline deadline, Deadline now) {
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
  // A deadline already passed gives a zero timeout, so ppoll returns at once and the next loop
  // pass reports kDeadline. For example, 1.5 s left becomes tv_sec 1 and tv_nsec 500000000.
  if (left.count() < 0) {
    left = {};
  }
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
  return ts;
}

}  // namespace

Received receiveDatagram(const UdpSocket& socket, Deadline deadline, char* buffer,
                         std::size_t capacity) {
  Received received;
  for (;;) {
    // Checked before each try, so a datagram already queued is not read once the deadline has
    // passed.
    const Deadline now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      received.outcome = ReceiveOutcome::kDeadline;
      return received;
    }

    sockaddr_storage sender{};
    iovec data{buffer, capacity};
    msghdr message{};
    message.msg_name = &sender;
    // Reset on every pass because recvmsg overwrites it with the sender's actual address length.
    message.msg_namelen = sizeof sender;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    // Try first and wait only when the queue is empty: a burst costs one call per datagram.
    ssize_t n = recvmsg(socket.fd.get(), &message, MSG_DONTWAIT);
    if (n >= 0) {
      received.outcome = ReceiveOutcome::kDatagram;
      // For a datagram longer than capacity, n counts only the bytes stored, and the rest is lost.
      received.size = static_cast<std::size_t>(n);
      received.sender =
          endpointFromSocketAddress(reinterpret_cast<sockaddr*>(&sender), message.msg_namelen);
      return received;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      received.outcome = ReceiveOutcome::kFailed;
      return received;
    }

    pollfd ready{socket.fd.get(), POLLIN, 0};
    timespec timeout = remainingTime(deadline, now);
    // A ready socket, a timeout and an interruption all loop back, where the deadline is checked
    // and the read tried again.
    if (ppoll(&ready, 1, &timeout, nullptr) < 0 && errno != EINTR) {
      received.outcome = ReceiveOutcome::kFailed;
      return received;
    }
  }
}
