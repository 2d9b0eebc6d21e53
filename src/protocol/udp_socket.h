#ifndef SERVERLIST_PROTOCOL_UDP_SOCKET_H_
#define SERVERLIST_PROTOCOL_UDP_SOCKET_H_

#include <cstddef>
#include <string_view>

#include "common/clock.h"
#include "common/endpoint.h"
#include "common/result.h"
#include "common/unique_fd.h"

// The program's one UDP socket, bound to the wildcard address and a port chosen by the system.
struct UdpSocket {
  UniqueFd fd;
  int family = AF_UNSPEC;  // AF_INET6 when dual-stack, else AF_INET
};

// Opens a dual-stack socket where the system has IPv6, an IPv4 socket otherwise.
Result<UdpSocket> openUdpSocket();

// Sends one datagram; an IPv4 endpoint goes out as IPv4 on a dual-stack socket too.
Status sendDatagram(const UdpSocket& socket, const Endpoint& to, std::string_view bytes);

// Sends the status request to one game server.
Status sendStatusQuery(const UdpSocket& socket, const Endpoint& server);

enum class ReceiveOutcome { kDatagram, kDeadline, kFailed };

struct Received {
  ReceiveOutcome outcome = ReceiveOutcome::kFailed;
  std::size_t size = 0;  // bytes stored, at most the buffer's capacity
  Endpoint sender;
};

// Waits for one datagram until `deadline`. A longer datagram than `capacity` is cut to it.
// Interruptions are retried; once the deadline has passed, the outcome is always kDeadline.
Received receiveDatagram(const UdpSocket& socket, Deadline deadline, char* buffer,
                         std::size_t capacity);

#endif  // SERVERLIST_PROTOCOL_UDP_SOCKET_H_
