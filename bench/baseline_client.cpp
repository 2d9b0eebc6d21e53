// baseline_client: the cheapest client that does serverlist's protocol work, for the scale
// benchmark to measure against. One IPv4 socket, batched receives and sends, no parsing of
// status replies: each one is written to stdout raw. What it cannot keep up with is the
// machine's limit, not a client's.
//
// Usage: baseline_client A.B.C.D:PORT (a master in 127.0.0.0/8)

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr std::string_view kListRequest = "\xFF\xFF\xFF\xFFgetservers 84 full empty\n";
constexpr std::string_view kStatusRequest = "\xFF\xFF\xFF\xFFgetstatus\n";
constexpr std::string_view kListHeader = "\xFF\xFF\xFF\xFFgetserversResponse";
constexpr std::string_view kStatusHeader = "\xFF\xFF\xFF\xFFstatusResponse";
constexpr std::string_view kEndOfList{"EOT\0\0\0", 6};
constexpr std::size_t kEntryBytes = 7;  // a backslash, 4 address bytes, 2 port bytes

constexpr std::int64_t kWindowNanos = 5'000'000'000;
constexpr int kReceiveQueueBytes = 512 << 20;
constexpr std::size_t kSlots = 64;
constexpr std::size_t kSlotBytes = 65536;  // a list datagram may be 65507 bytes
constexpr int kMaxCallsPerBatch = 1000;    // retries after EINTR or a short write included
constexpr std::uint64_t kMaxReceiveCalls = 100'000'000;  // a guard; the deadline ends it first

std::int64_t monotonicNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

struct Socket {
  int fd = -1;

  explicit Socket(int value) : fd(value) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

bool isLoopback(const sockaddr_in& address) {
  return (ntohl(address.sin_addr.s_addr) >> 24) == 127;
}

bool parseMaster(std::string_view text, sockaddr_in& out) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return false;
  }
  std::string host(text.substr(0, colon));
  std::string_view portText = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || error != std::errc() || end != portText.data() + portText.size() ||
      port == 0 || port > 65535) {
    return false;
  }
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<std::uint16_t>(port));
  return inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1;
}

bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Appends the entries of one list datagram. The list ends at the end-of-list mark, at a byte
// that is not the next entry's backslash, or where the datagram ends.
void readList(std::string_view datagram, std::vector<sockaddr_in>& out) {
  std::size_t at = kListHeader.size();
  while (at < datagram.size() && datagram[at] == '\\') {
    std::string_view entry = datagram.substr(at + 1, kEntryBytes - 1);
    if (entry == kEndOfList || entry.size() < kEntryBytes - 1) {
      return;
    }
    sockaddr_in server{};
    server.sin_family = AF_INET;
    std::memcpy(&server.sin_addr.s_addr, entry.data(), 4);  // already in network order
    std::memcpy(&server.sin_port, entry.data() + 4, 2);
    // The benchmark only ever talks to loopback.
    if (isLoopback(server)) {
      out.push_back(server);
    }
    at += kEntryBytes;
  }
}

void sendStatusRequests(int fd, std::vector<sockaddr_in>& servers) {
  std::array<mmsghdr, kSlots> messages{};
  iovec request{const_cast<char*>(kStatusRequest.data()), kStatusRequest.size()};
  for (std::size_t first = 0; first < servers.size(); first += kSlots) {
    std::size_t count = std::min(kSlots, servers.size() - first);
    for (std::size_t i = 0; i < count; ++i) {
      messages[i] = mmsghdr{};
      messages[i].msg_hdr.msg_name = &servers[first + i];
      messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      messages[i].msg_hdr.msg_iov = &request;
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    // sendmmsg stops at a failing message: skip it and send the rest.
    std::size_t done = 0;
    for (int calls = 0; done < count && calls < kMaxCallsPerBatch; ++calls) {
      int sent = sendmmsg(fd, messages.data() + done, static_cast<unsigned>(count - done), 0);
      if (sent > 0) {
        done += static_cast<std::size_t>(sent);
      } else if (!(sent < 0 && errno == EINTR)) {
        ++done;
      }
    }
  }
}

void writeRaw(std::string_view bytes) {
  for (int calls = 0; !bytes.empty() && calls < kMaxCallsPerBatch; ++calls) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (!(n < 0 && errno == EINTR)) {
      return;
    }
  }
}

std::uint32_t queuedBytes(int fd) {
  std::uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t length = sizeof info;
  if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &length) != 0) {
    return 0;
  }
  return info[SK_MEMINFO_RMEM_ALLOC];
}

timespec timeLeft(std::int64_t deadline) {
  std::int64_t left = std::max<std::int64_t>(deadline - monotonicNanos(), 0);
  return timespec{static_cast<time_t>(left / 1'000'000'000),
                  static_cast<long>(left % 1'000'000'000)};
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t deadline = monotonicNanos() + kWindowNanos;
  sockaddr_in master{};
  if (argc != 2 || !parseMaster(argv[1], master) || !isLoopback(master)) {
    std::fprintf(stderr, "usage: baseline_client A.B.C.D:PORT (an address in 127.0.0.0/8)\n");
    return 2;
  }
  Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.fd < 0) {
    std::perror("baseline_client: socket");
    return 2;
  }
  int queue = kReceiveQueueBytes;
  if (setsockopt(socket.fd, SOL_SOCKET, SO_RCVBUFFORCE, &queue, sizeof queue) != 0) {
    // Without the privilege the kernel caps this at net.core.rmem_max.
    setsockopt(socket.fd, SOL_SOCKET, SO_RCVBUF, &queue, sizeof queue);
  }
  if (sendto(socket.fd, kListRequest.data(), kListRequest.size(), 0,
             reinterpret_cast<const sockaddr*>(&master), sizeof master) < 0) {
    std::perror("baseline_client: sending the list request");
    return 2;
  }

  // Left uninitialised: pages are only touched as datagrams land in them.
  std::unique_ptr<char[]> storage(new char[kSlots * kSlotBytes]);
  std::array<iovec, kSlots> slots;
  std::array<sockaddr_in, kSlots> senders;
  std::array<mmsghdr, kSlots> messages{};
  std::vector<sockaddr_in> listed;
  std::uint32_t peakQueue = 0;
  for (std::uint64_t calls = 0; calls < kMaxReceiveCalls && monotonicNanos() < deadline; ++calls) {
    for (std::size_t i = 0; i < kSlots; ++i) {
      slots[i] = iovec{storage.get() + i * kSlotBytes, kSlotBytes};
      messages[i].msg_hdr = msghdr{};
      messages[i].msg_hdr.msg_name = &senders[i];
      messages[i].msg_hdr.msg_namelen = sizeof senders[i];
      messages[i].msg_hdr.msg_iov = &slots[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    peakQueue = std::max(peakQueue, queuedBytes(socket.fd));
    int count = recvmmsg(socket.fd, messages.data(), kSlots, MSG_DONTWAIT, nullptr);
    if (count <= 0) {
      if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        std::perror("baseline_client: recvmmsg");
        break;
      }
      pollfd readable{socket.fd, POLLIN, 0};
      timespec timeout = timeLeft(deadline);
      ppoll(&readable, 1, &timeout, nullptr);
      continue;
    }
    for (int i = 0; i < count; ++i) {
      std::string_view datagram(static_cast<const char*>(slots[i].iov_base), messages[i].msg_len);
      if (datagram.starts_with(kListHeader) && sameAddress(senders[i], master)) {
        listed.clear();
        readList(datagram, listed);
        sendStatusRequests(socket.fd, listed);
      } else if (datagram.starts_with(kStatusHeader)) {
        writeRaw(datagram);
      }
    }
  }
  std::fprintf(stderr, "baseline peak_queue_bytes=%u\n", peakQueue);
  return 0;
}
