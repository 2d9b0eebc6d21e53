#ifndef SERVERLIST_NET_UDP_SOCKET_H_
#define SERVERLIST_NET_UDP_SOCKET_H_

#include <time.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/endpoint.h"
#include "common/result.h"
#include "common/unique_fd.h"

// The program's UDP socket, bound to the wildcard address and a port chosen by the system.
struct UdpSocket {
  UniqueFd fd;
  int family = AF_UNSPEC;  // AF_INET6 when dual-stack, else AF_INET
  // Sockets on the same port that take only datagrams that look like a list reply (see
  // addListSockets in net/list_sockets.h). Nothing is sent on them.
  std::vector<UniqueFd> listFds;
};
inline constexpr std::size_t kMostListSockets = 8;  // listFds holds no more

// Opens a dual-stack socket where the system has IPv6, an IPv4 socket otherwise.
Result<UdpSocket> openUdpSocket();

// A socket of `family` bound to the wildcard address and `port` (0: one that the system
// chooses), which it shares with the other sockets on it when `sharePort` is set.
Result<UdpSocket> bindWildcard(int family, std::uint16_t port = 0, bool sharePort = false);

// The address and port that `socket` is bound to.
Result<Endpoint> localEndpoint(const UdpSocket& socket);

// Sends one datagram; an IPv4 endpoint goes out as IPv4 on a dual-stack socket too. One that a
// packet filter of this host drops (sendWasDropped) counts as sent, and lost.
Status sendDatagram(const UdpSocket& socket, const Endpoint& to, std::string_view bytes);

// Whether a send that failed with `error` may go later: the socket's send buffer or the system's
// memory for packets was full (EAGAIN, ENOBUFS, ENOMEM). A failure that is neither this nor a
// drop (sendWasDropped) is the system refusing that destination (EACCES for a broadcast,
// EINVAL, ENETUNREACH, EHOSTUNREACH, ...), which it will refuse again.
bool sendMayGoLater(int error);

// Whether a send that failed with `error` was dropped by a packet filter of this host (EPERM:
// an nftables or iptables drop, a full connection-tracking table, a cgroup's filter). Such a
// filter may drop one datagram and pass the next, as a lossy path does, so the request counts
// as sent and lost, and the server keeps its retries.
bool sendWasDropped(int error);

// Sends the status request to each of `servers`, many per system call; a failed send is
// skipped, and its index in `servers` appended to `failed` when given. No call starts once
// `deadline` has passed, so no request goes out after the window: returns how many of the
// servers, from the first, it got to (all of them unless the deadline came first). With `full`,
// a send that may go later (sendMayGoLater) ends it there instead, and sets *full: that server and
// those after it did not go, and none of them is in `failed`. A dropped send (sendWasDropped)
// counts as sent.
std::size_t sendStatusQueries(const UdpSocket& socket, const std::vector<Endpoint>& servers,
                              Deadline deadline, std::vector<std::size_t>* failed = nullptr,
                              bool* full = nullptr);

enum class ReceiveOutcome { kDatagrams, kWoken, kDeadline, kFailed, kStopped };

// Descriptors that end a wait for datagrams once one is readable (-1: none): for a run, its
// signalfd of the stop signals and the eventfd that its writer writes when the reader has gone.
using StopFds = std::array<int, 2>;
inline constexpr StopFds kNoStopFds{-1, -1};

// Whether one of `stops` is readable now; it is not read, so it stays so.
bool stopRequested(const StopFds& stops);

// The size of the program's receive batch slots: a longer datagram is cut to it.
inline constexpr std::size_t kDatagramSlotBytes = 32768;  // bytes handled of one datagram

// Room for the datagrams that one call takes from the queue, in arrival order.
struct ReceiveBatch {
  static constexpr std::size_t kSlots = 32;

  explicit ReceiveBatch(std::size_t capacity);

  std::size_t count = 0;  // datagrams held after a receive
  std::string_view datagram(std::size_t i) const { return {slot(i), sizes[i]}; }
  const Endpoint& sender(std::size_t i) const { return senders[i]; }
  // The kernel's receive time on the wall clock, or nothing unless enableReceiveTimes (in
  // net/receive_queue.h) was called.
  const std::optional<timespec>& arrival(std::size_t i) const { return arrivals[i]; }

  char* slot(std::size_t i) const { return storage.get() + i * capacity; }

  std::size_t capacity;  // bytes kept of one datagram; the rest is cut
  // Not zeroed, so a page is touched only once a datagram that long has been stored in it.
  std::unique_ptr<char[]> storage;
  std::array<std::size_t, kSlots> sizes{};
  std::array<Endpoint, kSlots> senders{};
  std::array<std::optional<timespec>, kSlots> arrivals{};
  // Time spent waiting for datagrams, over all receives: the rest of a receiver's time is work.
  std::chrono::nanoseconds waited{0};
  // The list sockets last found readable (a bit each), and the receives from the socket itself
  // since the list sockets were last looked at.
  std::uint32_t listsReady = 0;
  std::size_t sinceListLook = 0;
  // Why the last receive returned kFailed: the call and its cause ("recvmmsg: ...").
  std::string failure;
  // A wait that finds one of these readable ends with kStopped.
  StopFds stops = kNoStopFds;
};

// Waits until at least one datagram is queued or `deadline` passes, then takes up to kSlots
// queued datagrams, all from the socket or all from one of its list sockets. Interruptions are
// retried; any other failure is kFailed, with its message in `batch.failure`; once the deadline has
// passed the outcome is always kDeadline, so nothing that arrives later is taken. With `wake`
// before the deadline, the wait ends there too, with kWoken when nothing has arrived. Until
// `spinUntil` it does not sleep but asks again at once: a thread woken by the first datagram of a
// burst may come too late. A wait that finds one of `batch.stops` readable ends with kStopped
// (only a wait: while datagrams are queued they are taken, see stopRequested).
ReceiveOutcome receiveBatch(const UdpSocket& socket, Deadline deadline, ReceiveBatch& batch,
                            Deadline wake = Deadline::max(), Deadline spinUntil = Deadline::min());

#endif  // SERVERLIST_NET_UDP_SOCKET_H_
