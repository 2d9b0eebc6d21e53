// Socket addresses of loopback peers, the loopback check and their text.

#ifndef SERVERLIST_TOOLS_SIMNET_PEER_H_
#define SERVERLIST_TOOLS_SIMNET_PEER_H_

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace simnet {

inline bool isLoopbackV4(std::uint32_t address) {
  return (address >> 24) == 127;
}

// True for 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8; the only peers the sim talks to.
bool isLoopback(const sockaddr_storage& peer);

// A socket address and its length, ready for sendmmsg().
struct Peer {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// 127.x.y.z:port, from host-order numbers.
Peer peerV4(std::uint32_t address, std::uint16_t port);

// [::1]:port.
Peer peerV6Loopback(std::uint16_t port);

// A.B.C.D:PORT, [IPv6]:PORT, or '?' for another family.
void appendPeer(std::string& out, const sockaddr_storage& peer);

std::string peerText(const sockaddr_storage& peer);

}  // namespace simnet

#endif  // SERVERLIST_TOOLS_SIMNET_PEER_H_
