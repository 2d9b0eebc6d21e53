// The sockets, and datagrams sent and received in batches.

#ifndef SERVERLIST_TOOLS_SIMNET_SOCKET_IO_H_
#define SERVERLIST_TOOLS_SIMNET_SOCKET_IO_H_

#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/unique_fd.h"
#include "shared/clock.h"
#include "simnet/peer.h"

namespace simnet {

inline constexpr std::size_t kBatch = 64;              // datagrams per recvmmsg/sendmmsg call
inline constexpr std::size_t kMaxDatagramRead = 2048;  // requests are tiny; longer ones are cut

// Opens a non-blocking UDP socket of `family` on `local` into `fd`, as bindUdp does, but quietly:
// on failure errno tells why.
bool tryBindUdp(UniqueFd& fd, int family, const Peer& local, bool pktinfo,
                std::uint16_t& boundPort);

// Opens a non-blocking UDP socket of `family` on `local` into `fd`, with the kernel's drop
// counter and receive timestamps on (and IP_PKTINFO when `pktinfo`), and large buffers.
// `boundPort` is the port it got. On failure it prints why, naming the socket as `what`.
bool bindUdp(UniqueFd& fd, int family, const Peer& local, bool pktinfo, std::uint16_t& boundPort,
             const std::string& what);

// One datagram to send. `from` (host order, 0 = the socket's own address) picks the source
// address through IP_PKTINFO, which is how one wildcard socket speaks for every server.
struct Outgoing {
  Peer to;
  std::uint32_t from = 0;
  std::string_view bytes;
  bool sent = false;
};

// Hands the messages to the kernel in order, in batches. A full socket buffer means waiting
// and retrying (bounded), never dropping. Messages to a non-loopback destination or from a
// non-loopback source are refused; refused and failed messages count in `errors` and keep
// sent == false.
void sendAll(int fd, std::span<Outgoing> messages, std::uint64_t& errors);

struct alignas(cmsghdr) ReceiveControl {
  char bytes[CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(std::uint32_t)) +
             CMSG_SPACE(sizeof(timespec)) + 64];
};

// Buffers for one recvmmsg() call; allocated once.
struct ReceiveBatch {
  std::array<mmsghdr, kBatch> headers{};
  std::array<iovec, kBatch> iov{};
  std::array<sockaddr_storage, kBatch> from{};
  std::array<ReceiveControl, kBatch> control{};
  std::array<std::array<char, kMaxDatagramRead>, kBatch> data{};
};

struct Received {
  std::string_view bytes;
  const sockaddr_storage* from = nullptr;
  std::uint32_t local = 0;  // destination address (host order) from IP_PKTINFO; 0 if none
  Nanos arrived = 0;        // when the kernel queued it, on the monotonic clock
};

// Reads up to one batch without blocking. `drops` keeps the kernel's drop count for the socket.
std::size_t receiveBatch(int fd, ReceiveBatch& batch, std::array<Received, kBatch>& out,
                         std::uint32_t& drops);

// True for a datagram from an IPv4 loopback sender.
bool fromLoopbackV4(const Received& datagram);

}  // namespace simnet

#endif  // SERVERLIST_TOOLS_SIMNET_SOCKET_IO_H_
