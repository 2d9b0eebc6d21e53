// Socket addresses of loopback peers and their text.

#include "simnet/peer.h"

#include <arpa/inet.h>

#include <cstring>

#include "simnet/text.h"

namespace simnet {

bool isLoopback(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    // The address is turned to host order so that isLoopbackV4 can test its top byte against 127.
    return isLoopbackV4(ntohl(v4.sin_addr.s_addr));
  }
  if (peer.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    if (IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr)) {
      return true;
    }
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      std::uint32_t mapped = 0;
      std::memcpy(&mapped, &v6.sin6_addr.s6_addr[12], sizeof mapped);
      return isLoopbackV4(ntohl(mapped));
    }
  }
  return false;
}

// Address and port arrive in host order and are stored in network order. The length is the exact
// size of sockaddr_in rather than the storage size, and the rest of the storage stays zeroed.
Peer peerV4(std::uint32_t address, std::uint16_t port) {
  Peer peer;
  auto& v4 = reinterpret_cast<sockaddr_in&>(peer.address);
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(address);
  v4.sin_port = htons(port);
  peer.length = sizeof(sockaddr_in);
  return peer;
}

Peer peerV6Loopback(std::uint16_t port) {
  Peer peer;
  auto& v6 = reinterpret_cast<sockaddr_in6&>(peer.address);
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = in6addr_loopback;
  v6.sin6_port = htons(port);
  peer.length = sizeof(sockaddr_in6);
  return peer;
}

void appendPeer(std::string& out, const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    appendEndpoint(out, ntohl(v4.sin_addr.s_addr), ntohs(v4.sin_port));
  } else if (peer.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    // The brackets keep the address's own colons apart from the port's, as in [::1]:27950.
    out += '[';
    out += text;
    out += "]:";
    appendNumber(out, ntohs(v6.sin6_port));
  } else {
    out += '?';
  }
}

std::string peerText(const sockaddr_storage& peer) {
  std::string text;
  appendPeer(text, peer);
  return text;
}

}  // namespace simnet
