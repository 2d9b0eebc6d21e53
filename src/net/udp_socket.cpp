#include "net/udp_socket.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <tuple>

#include "common/call_error.h"
#include "protocol/datagram.h"

namespace {

std::string familyName(int family) {
  if (family == AF_INET6) {
    return "AF_INET6";
  }
  return family == AF_INET ? "AF_INET" : "family " + std::to_string(family);
}

}  // namespace

Result<UdpSocket> bindWildcard(int family, std::uint16_t port, bool sharePort) {
  using R = Result<UdpSocket>;
  UdpSocket socket;
  socket.family = family;
  socket.fd.reset(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.fd.valid()) {
    return R::failure(callError("socket " + familyName(family)));
  }
  int on = 1;
  if (sharePort && setsockopt(socket.fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    return R::failure(callError("setsockopt SO_REUSEPORT"));
  }
  Endpoint local;
  if (family == AF_INET6) {
    // Dual-stack: IPv4 peers arrive as IPv4-mapped addresses on the same socket.
    int off = 0;
    if (setsockopt(socket.fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
      return R::failure(callError("setsockopt IPV6_V6ONLY"));
    }
    local.address.v6.sin6_family = AF_INET6;
    local.address.v6.sin6_addr = in6addr_any;
    local.address.v6.sin6_port = htons(port);
  } else {
    local.address.v4.sin_family = AF_INET;
    local.address.v4.sin_addr.s_addr = htonl(INADDR_ANY);
    local.address.v4.sin_port = htons(port);
  }
  if (bind(socket.fd.get(), &local.address.any, local.length()) != 0) {
    return R::failure(callError("bind " + addressText(local)));
  }
  return R::success(std::move(socket));
}

Result<UdpSocket> openUdpSocket() {
  Result<UdpSocket> socket = bindWildcard(AF_INET6);
  if (socket.ok()) {
    return socket;
  }
  // A host without IPv6 says why in the first error; the second is why IPv4 failed too.
  Result<UdpSocket> v4 = bindWildcard(AF_INET);
  if (!v4.ok()) {
    v4.error = socket.error + "; " + v4.error;
  }
  return v4;
}

namespace {

// The socket address to send `to` to on `socket`: an IPv4 endpoint is written as IPv4-mapped
// IPv6 for a dual-stack socket. False when the socket cannot reach that family.
bool destinationFor(const UdpSocket& socket, const Endpoint& to, Endpoint& destination) {
  if (socket.family == AF_INET6 && to.family() == AF_INET) {
    destination = Endpoint{};
    sockaddr_in6& mapped = destination.address.v6;
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = to.address.v4.sin_port;
    mapped.sin6_addr.s6_addr[10] = 0xFF;
    mapped.sin6_addr.s6_addr[11] = 0xFF;
    std::memcpy(mapped.sin6_addr.s6_addr + 12, &to.address.v4.sin_addr, 4);
    return true;
  }
  destination = to;
  return to.family() == socket.family;
}

}  // namespace

Result<Endpoint> localEndpoint(const UdpSocket& socket) {
  Endpoint local;
  socklen_t length = sizeof local.address;
  if (getsockname(socket.fd.get(), &local.address.any, &length) != 0) {
    return Result<Endpoint>::failure(callError("getsockname"));
  }
  return Result<Endpoint>::success(local);
}

Status sendDatagram(const UdpSocket& socket, const Endpoint& to, std::string_view bytes) {
  if (to.family() == AF_UNSPEC) {
    return Status::failure("no destination address");
  }
  Endpoint destination;
  if (!destinationFor(socket, to, destination)) {
    return Status::failure("address family not supported by the socket");
  }
  for (;;) {
    ssize_t sent = sendto(socket.fd.get(), bytes.data(), bytes.size(), 0, &destination.address.any,
                          destination.length());
    // A drop by this host's packet filter is loss on the way, which a retry may get past.
    if (sent >= 0 || sendWasDropped(errno)) {
      return Status::success();
    }
    if (errno != EINTR) {
      return Status::failure(callError("sendto " + addressText(to)));
    }
  }
}

bool sendMayGoLater(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS || error == ENOMEM;
}

bool sendWasDropped(int error) {
  return error == EPERM;
}

std::size_t sendStatusQueries(const UdpSocket& socket, const std::vector<Endpoint>& servers,
                              Deadline deadline, std::vector<std::size_t>* failed, bool* full) {
  constexpr std::size_t kBatch = 64;
  std::array<Endpoint, kBatch> destinations;
  std::array<mmsghdr, kBatch> messages;
  std::array<std::size_t, kBatch> indexes;
  iovec request{const_cast<char*>(kStatusRequest.data()), kStatusRequest.size()};
  std::size_t next = 0;
  while (next < servers.size()) {
    // Between the calls too: a large batch of requests takes a while to send.
    if (std::chrono::steady_clock::now() >= deadline) {
      return next;
    }
    std::size_t count = 0;
    for (; next < servers.size() && count < kBatch; ++next) {
      if (!destinationFor(socket, servers[next], destinations[count])) {
        if (failed != nullptr) {
          failed->push_back(next);
        }
        continue;
      }
      indexes[count] = next;
      messages[count] = mmsghdr{};
      messages[count].msg_hdr.msg_name = &destinations[count].address.any;
      messages[count].msg_hdr.msg_namelen = destinations[count].length();
      messages[count].msg_hdr.msg_iov = &request;
      messages[count].msg_hdr.msg_iovlen = 1;
      ++count;
    }
    // sendmmsg stops at the first message that fails: skip that one and go on after it.
    std::size_t done = 0;
    while (done < count) {
      int sent =
          sendmmsg(socket.fd.get(), messages.data() + done, static_cast<unsigned>(count - done), 0);
      if (sent > 0) {
        done += static_cast<std::size_t>(sent);
      } else if (sent < 0 && errno == EINTR) {
        continue;
      } else if (sent < 0 && full != nullptr && sendMayGoLater(errno)) {
        *full = true;
        const std::size_t stop = indexes[done];
        while (failed != nullptr && !failed->empty() && failed->back() >= stop) {
          failed->pop_back();
        }
        return stop;
      } else if (sent < 0 && sendWasDropped(errno)) {
        ++done;  // lost on the way, as on the path: the retries ask again
      } else {
        if (failed != nullptr) {
          failed->push_back(indexes[done]);
        }
        ++done;
      }
    }
  }
  return next;
}

namespace {

// Room for what the kernel tells about one datagram: its arrival time.
constexpr std::size_t kControlBytes = CMSG_SPACE(sizeof(timespec));

// Reads the arrival time that came with a received datagram, if any.
void readArrival(msghdr& message, std::optional<timespec>& arrival) {
  arrival.reset();
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET) {
      continue;
    }
    if (c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
      timespec at{};
      std::memcpy(&at, CMSG_DATA(c), sizeof at);
      arrival = at;
    }
  }
}

// Time left until `deadline`, for ppoll, which never wakes before it.
timespec remainingTime(Deadline deadline, Deadline now) {
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
  if (left.count() < 0) {
    left = {};
  }
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
  return ts;
}

// Asked for datagrams on the list sockets only now and then while the program's own socket has
// some: they take nothing but lists, which seldom come.
constexpr std::size_t kListLookEvery = 16;

// Waits up to `timeout` (none: only a look) until the socket or one of its first `lists` list
// sockets has datagrams, or one of the batch's stop descriptors is readable, and notes in `batch`
// the list sockets that have. Returns what ppoll does, and sets `stopped` when a stop descriptor
// is readable.
int waitForDatagrams(const UdpSocket& socket, std::size_t lists, ReceiveBatch& batch,
                     timespec timeout, bool& stopped) {
  const std::size_t stopsAt = 1 + lists;
  std::array<pollfd, 1 + kMostListSockets + std::tuple_size_v<StopFds>> ready{};
  ready[0] = pollfd{socket.fd.get(), POLLIN, 0};
  for (std::size_t i = 0; i < lists; ++i) {
    ready[i + 1] = pollfd{socket.listFds[i].get(), POLLIN, 0};
  }
  for (std::size_t i = 0; i < batch.stops.size(); ++i) {
    ready[stopsAt + i] = pollfd{batch.stops[i], POLLIN, 0};  // one of -1 is not looked at
  }
  const int polled = ppoll(ready.data(), stopsAt + batch.stops.size(), &timeout, nullptr);
  for (std::size_t i = 0; polled > 0 && i < lists; ++i) {
    if ((ready[i + 1].revents & POLLIN) != 0) {
      batch.listsReady |= 1u << i;
    }
  }
  for (std::size_t i = 0; polled > 0 && i < batch.stops.size(); ++i) {
    stopped = stopped || (ready[stopsAt + i].revents & POLLIN) != 0;
  }
  return polled;
}

// The message headers of one recvmmsg call, one per slot of a batch, with room for each
// datagram's sender and what the kernel tells about it.
struct BatchMessages {
  std::array<mmsghdr, ReceiveBatch::kSlots> messages{};
  std::array<iovec, ReceiveBatch::kSlots> data;
  std::array<sockaddr_storage, ReceiveBatch::kSlots> names;
  alignas(cmsghdr) std::array<std::array<char, kControlBytes>, ReceiveBatch::kSlots> controls;
};

// Points every message at its slot of `batch` and its room in `headers` again: a receive
// changes the lengths.
void prepareMessages(BatchMessages& headers, const ReceiveBatch& batch) {
  for (std::size_t i = 0; i < ReceiveBatch::kSlots; ++i) {
    headers.data[i] = iovec{batch.slot(i), batch.capacity};
    msghdr& message = headers.messages[i].msg_hdr;
    message = msghdr{};
    message.msg_name = &headers.names[i];
    message.msg_namelen = sizeof headers.names[i];
    message.msg_iov = &headers.data[i];
    message.msg_iovlen = 1;
    message.msg_control = headers.controls[i].data();
    message.msg_controllen = headers.controls[i].size();
  }
}

// Takes what is queued, without waiting: from the first list socket, of the first `lists`, that
// the last look found readable and that still has datagrams, so that a stream of status replies
// cannot keep a list waiting; else from the program's own socket. Returns what the last recvmmsg
// returned, and errno is its.
int takeQueued(const UdpSocket& socket, std::size_t lists, ReceiveBatch& batch,
               BatchMessages& headers) {
  int n = -1;
  for (std::size_t i = 0; i < lists && n <= 0; ++i) {
    if ((batch.listsReady & 1u << i) != 0) {
      n = recvmmsg(socket.listFds[i].get(), headers.messages.data(), ReceiveBatch::kSlots,
                   MSG_DONTWAIT, nullptr);
      if (n <= 0) {
        batch.listsReady &= ~(1u << i);
      }
    }
  }
  if (n <= 0) {
    n = recvmmsg(socket.fd.get(), headers.messages.data(), ReceiveBatch::kSlots, MSG_DONTWAIT,
                 nullptr);
    // Once in a while the list sockets are looked at between status replies too.
    if (n > 0 && lists > 0 && ++batch.sinceListLook >= kListLookEvery) {
      batch.sinceListLook = 0;
      bool stopped = false;  // left to the receiver's own look (stopRequested)
      waitForDatagrams(socket, lists, batch, timespec{}, stopped);
    }
  }
  return n;
}

// Keeps in `batch` the `count` datagrams that a receive took into `headers`.
void keepReceived(ReceiveBatch& batch, BatchMessages& headers, std::size_t count) {
  batch.count = count;
  for (std::size_t i = 0; i < count; ++i) {
    mmsghdr& message = headers.messages[i];
    // Without MSG_TRUNC the length is what was stored: a longer datagram is cut.
    batch.sizes[i] = std::min<std::size_t>(message.msg_len, batch.capacity);
    batch.senders[i] = endpointFromSocketAddress(
        reinterpret_cast<const sockaddr*>(&headers.names[i]), message.msg_hdr.msg_namelen);
    readArrival(message.msg_hdr, batch.arrivals[i]);
  }
}

}  // namespace

bool stopRequested(const StopFds& stops) {
  std::array<pollfd, std::tuple_size_v<StopFds>> ready{};
  for (std::size_t i = 0; i < stops.size(); ++i) {
    ready[i] = pollfd{stops[i], POLLIN, 0};
  }
  return ::poll(ready.data(), ready.size(), 0) > 0 &&
         std::any_of(ready.begin(), ready.end(),
                     [](const pollfd& fd) { return (fd.revents & POLLIN) != 0; });
}

ReceiveBatch::ReceiveBatch(std::size_t capacity)
    : capacity(capacity), storage(new char[kSlots * capacity]) {
  // The first page of each slot is touched now: a burst that fills the slots for the first time
  // would otherwise wait for a page fault per slot.
  for (std::size_t i = 0; i < kSlots; ++i) {
    std::memset(slot(i), 0, std::min<std::size_t>(capacity, 4096));
  }
}

ReceiveOutcome receiveBatch(const UdpSocket& socket, Deadline deadline, ReceiveBatch& batch,
                            Deadline wake, Deadline spinUntil) {
  batch.count = 0;
  BatchMessages headers;
  const std::size_t lists = std::min(socket.listFds.size(), kMostListSockets);
  for (;;) {
    const Deadline now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return ReceiveOutcome::kDeadline;
    }
    prepareMessages(headers, batch);
    // Take what is queued and wait only when the queues are empty. While a list may be pouring
    // in, every list socket is asked each time; later only those that the last look found
    // readable.
    if (now < spinUntil) {
      batch.listsReady = (1u << lists) - 1;
    }
    const int n = takeQueued(socket, lists, batch, headers);
    if (n > 0) {
      keepReceived(batch, headers, static_cast<std::size_t>(n));
      return ReceiveOutcome::kDatagrams;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      batch.failure = callError("recvmmsg");
      return ReceiveOutcome::kFailed;
    }
    if (now >= wake) {
      return ReceiveOutcome::kWoken;
    }
    if (now < spinUntil) {
      continue;
    }
    bool stopped = false;
    const int polled = waitForDatagrams(socket, lists, batch,
                                        remainingTime(std::min(deadline, wake), now), stopped);
    batch.waited += std::chrono::steady_clock::now() - now;
    if (polled < 0 && errno != EINTR) {
      batch.failure = callError("ppoll");
      return ReceiveOutcome::kFailed;
    }
    if (stopped) {
      return ReceiveOutcome::kStopped;
    }
  }
}
