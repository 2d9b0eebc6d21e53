#ifndef SERVERLIST_NET_RECEIVE_QUEUE_H_
#define SERVERLIST_NET_RECEIVE_QUEUE_H_

#include <cstddef>
#include <cstdint>

#include "common/result.h"
#include "net/udp_socket.h"

// The socket's receive queue in the kernel: its size, what is in it, and what the kernel notes
// of each datagram that it queues.

// The socket's receive queue. Every listed server may answer while the status requests are still
// going out, and the kernel charges each queued datagram about 2.3 KB whatever its size: this
// holds the replies of a list of about 60,000 servers that all answer at once.
inline constexpr int kSocketReceiveQueue = 64 << 20;  // bytes asked for; the kernel doubles it

// Asks for a receive queue of `bytes`: beyond the system's limit where the process may (as
// root), else up to that limit. Replies that find the queue full are lost.
Status setReceiveBufferSize(const UdpSocket& socket, int bytes);

// The receive queue's size that the system granted, in the bytes it charges datagrams.
Result<std::size_t> receiveBufferSize(const UdpSocket& socket);

// The queue granted against the one asked for (kSocketReceiveQueue, doubled by the kernel for
// its bookkeeping). One smaller than that cannot take the replies that the requests of a large
// list may bring back at once: then the requests are paced, and the master's list needs sockets
// of its own (addListSockets) to arrive whole.
struct GrantedQueue {
  std::size_t bytes = 0;  // 0 when the size could not be read
  std::size_t wanted = 2 * static_cast<std::size_t>(kSocketReceiveQueue);
  bool small() const { return bytes < wanted; }
};
GrantedQueue grantedQueue(const UdpSocket& socket);

// The receive queue right now: the bytes charged for the datagrams in it, and the datagrams the
// kernel has dropped since the socket was opened (a full queue, mostly), on it and on its list
// sockets.
struct QueueState {
  std::size_t queuedBytes = 0;
  std::uint64_t drops = 0;
};
Result<QueueState> receiveQueueState(const UdpSocket& socket);

// Has each datagram received carry the time the kernel took it in. Only for a run that shows
// round trips: the kernel then does more work for every datagram.
Status enableReceiveTimes(const UdpSocket& socket);

#endif  // SERVERLIST_NET_RECEIVE_QUEUE_H_
