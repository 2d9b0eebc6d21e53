// The sockets, and datagrams sent and received in batches.

#include "simnet/socket_io.h"

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "simnet/system.h"

namespace simnet {

constexpr int kSocketBufferBytes = 64 << 20;
constexpr int kMaxSendStalls = 1000;  // 1 ms each, per message

static UniqueFd openUdp(int family) {
  return UniqueFd(socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
}

// Large buffers so that a benchmark's burst of requests waits in the kernel instead of being
// dropped. The FORCE variants pass the system limit when we may; otherwise take what we get.
static void growBuffers(int fd) {
  const int size = kSocketBufferBytes;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
}

bool tryBindUdp(UniqueFd& fd, int family, const Peer& local, bool pktinfo,
                std::uint16_t& boundPort) {
  fd = openUdp(family);
  const int on = 1;
  bool ok = fd.valid();
  ok = ok &&
       (family != AF_INET6 || setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0);
  ok = ok && (!pktinfo || setsockopt(fd.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0);
  // Kernel drop counter, delivered with each datagram; it feeds rx_drops in the summary.
  ok = ok && setsockopt(fd.get(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) == 0;
  ok = ok && setsockopt(fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
  ok = ok && bind(fd.get(), reinterpret_cast<const sockaddr*>(&local.address), local.length) == 0;
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ok = ok && getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) == 0;
  if (!ok) {
    return false;
  }
  growBuffers(fd.get());
  boundPort = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                                      : reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
  return true;
}

bool bindUdp(UniqueFd& fd, int family, const Peer& local, bool pktinfo, std::uint16_t& boundPort,
             const std::string& what) {
  if (tryBindUdp(fd, family, local, pktinfo, boundPort)) {
    return true;
  }
  std::fprintf(stderr, "simnet: cannot set up the %s socket on %s: %s\n", what.c_str(),
               peerText(local.address).c_str(), errnoText().c_str());
  return false;
}

struct alignas(cmsghdr) SendControl {
  char bytes[CMSG_SPACE(sizeof(in_pktinfo))];
};

static void setSourceAddress(msghdr& header, SendControl& control, std::uint32_t from) {
  header.msg_control = control.bytes;
  header.msg_controllen = sizeof control.bytes;
  cmsghdr* cmsg = CMSG_FIRSTHDR(&header);
  cmsg->cmsg_level = IPPROTO_IP;
  cmsg->cmsg_type = IP_PKTINFO;
  cmsg->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_spec_dst.s_addr = htonl(from);
  std::memcpy(CMSG_DATA(cmsg), &info, sizeof info);
}

// Waits before retrying a send the kernel could not take: until the socket is writable again,
// or a moment for ENOBUFS, which poll() does not report.
static void waitToRetry(int fd, int error) {
  if (error == ENOBUFS) {
    timespec pause{0, kMillisecond};
    nanosleep(&pause, nullptr);
    return;
  }
  pollfd writable{fd, POLLOUT, 0};
  poll(&writable, 1, 1);
}

void sendAll(int fd, std::span<Outgoing> messages, std::uint64_t& errors) {
  std::array<mmsghdr, kBatch> headers{};
  std::array<iovec, kBatch> iov{};
  std::array<SendControl, kBatch> control{};
  std::array<std::size_t, kBatch> which{};
  std::size_t next = 0;
  while (next < messages.size()) {
    std::size_t count = 0;
    for (; next < messages.size() && count < kBatch; ++next) {
      Outgoing& message = messages[next];
      message.sent = false;
      if (!isLoopback(message.to.address) || (message.from != 0 && !isLoopbackV4(message.from))) {
        ++errors;
        continue;
      }
      msghdr& header = headers[count].msg_hdr;
      header = msghdr{};
      iov[count].iov_base = const_cast<char*>(message.bytes.data());
      iov[count].iov_len = message.bytes.size();
      header.msg_name = &message.to.address;
      header.msg_namelen = message.to.length;
      header.msg_iov = &iov[count];
      header.msg_iovlen = 1;
      if (message.from != 0) {
        setSourceAddress(header, control[count], message.from);
      }
      which[count++] = next;
    }
    std::size_t done = 0;
    int stalls = 0;
    while (done < count) {
      int sent = sendmmsg(fd, &headers[done], static_cast<unsigned>(count - done), 0);
      if (sent > 0) {
        for (std::size_t i = done; i < done + static_cast<std::size_t>(sent); ++i) {
          messages[which[i]].sent = true;
        }
        done += static_cast<std::size_t>(sent);
        stalls = 0;
        continue;
      }
      int error = sent < 0 ? errno : EAGAIN;
      bool transient =
          error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS || error == EINTR;
      if (transient && stalls < kMaxSendStalls) {
        ++stalls;
        waitToRetry(fd, error);
        continue;
      }
      ++errors;  // give up on this one message and go on with the rest
      ++done;
      stalls = 0;
    }
  }
}

std::size_t receiveBatch(int fd, ReceiveBatch& batch, std::array<Received, kBatch>& out,
                         std::uint32_t& drops) {
  for (std::size_t i = 0; i < kBatch; ++i) {
    batch.iov[i].iov_base = batch.data[i].data();
    batch.iov[i].iov_len = batch.data[i].size();
    msghdr& header = batch.headers[i].msg_hdr;
    header = msghdr{};
    header.msg_name = &batch.from[i];
    header.msg_namelen = sizeof batch.from[i];
    header.msg_iov = &batch.iov[i];
    header.msg_iovlen = 1;
    header.msg_control = batch.control[i].bytes;
    header.msg_controllen = sizeof batch.control[i].bytes;
  }
  int count = recvmmsg(fd, batch.headers.data(), kBatch, MSG_DONTWAIT, nullptr);
  if (count <= 0) {
    return 0;
  }
  // Kernel timestamps are on the wall clock; shift them onto the monotonic one. Replies are
  // then due relative to the moment a request arrived, not the moment the sim got to it, so
  // lateness also shows time spent waiting in the socket buffer.
  Nanos readAt = monotonicNow();
  Nanos wallOffset = realtimeNow() - readAt;
  for (int i = 0; i < count; ++i) {
    msghdr& header = batch.headers[i].msg_hdr;
    Received& received = out[i];
    received.bytes = std::string_view(
        batch.data[i].data(), std::min<std::size_t>(batch.headers[i].msg_len, kMaxDatagramRead));
    received.from = &batch.from[i];
    received.local = 0;
    received.arrived = readAt;
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(&header); cmsg != nullptr;
         cmsg = CMSG_NXTHDR(&header, cmsg)) {
      if (cmsg->cmsg_level == IPPROTO_IP && cmsg->cmsg_type == IP_PKTINFO) {
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(cmsg), sizeof info);
        received.local = ntohl(info.ipi_addr.s_addr);
      } else if (cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SO_RXQ_OVFL) {
        std::uint32_t counter = 0;
        std::memcpy(&counter, CMSG_DATA(cmsg), sizeof counter);
        drops = std::max(drops, counter);
      } else if (cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SCM_TIMESTAMPNS) {
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(cmsg), sizeof stamp);
        Nanos arrived = Nanos{stamp.tv_sec} * kSecond + stamp.tv_nsec - wallOffset;
        // A wall clock step between the two readings must not move requests far off.
        received.arrived = std::clamp(arrived, readAt - kSecond, readAt);
      }
    }
  }
  return static_cast<std::size_t>(count);
}

bool fromLoopbackV4(const Received& datagram) {
  return datagram.from->ss_family == AF_INET && isLoopback(*datagram.from);
}

}  // namespace simnet
