#ifndef SERVERLIST_NET_LIST_SOCKETS_H_
#define SERVERLIST_NET_LIST_SOCKETS_H_

#include <cstddef>

#include "common/result.h"
#include "net/udp_socket.h"

// Where the system grants less than kSocketReceiveQueue (an ordinary user gets
// net.core.rmem_max, usually 212,992 bytes: room for about 184 datagrams), the master's list
// datagrams are spread over this many sockets of their own on the same port, each with such a
// queue: a near master sends a 50,000-server list as 256 datagrams within half a millisecond.
// Three hold a list of about 100,000 servers.
inline constexpr std::size_t kListSockets = 3;

// Gives `socket` `count` more sockets on its port, each asking for a queue of `queueBytes`, and
// spreads the datagrams that start as a list reply does (the out-of-band header, then the letters
// of its command word that the socket filter tests) over them at random; every other datagram
// still reaches `socket` itself, in arrival order. For a queue that cannot hold a near master's
// list, which arrives all at once: each socket has a queue of its own. `count` is cut to
// kMostListSockets. On a failure the sockets added so far stay and take lists all the same.
Status addListSockets(UdpSocket& socket, std::size_t count, int queueBytes);

#endif  // SERVERLIST_NET_LIST_SOCKETS_H_
