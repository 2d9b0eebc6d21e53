#include "net/list_sockets.h"

#include <linux/filter.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "common/endpoint.h"
#include "net/receive_queue.h"

namespace {

// Chooses the socket of a datagram on the port: an index into the sockets in the order they
// joined, the program's own socket first. Offsets count from the UDP payload; a load past a
// short datagram's end returns 0, the program's own socket.
std::vector<sock_filter> listSteering(std::size_t listSockets) {
  const auto code = [](std::uint16_t op, std::uint8_t ifTrue, std::uint8_t ifFalse,
                       std::uint32_t k) {
    return sock_filter{op, ifTrue, ifFalse, k};
  };
  return {
      code(BPF_LD | BPF_B | BPF_ABS, 0, 0, 4),     // "g" of getserversResponse
      code(BPF_JMP | BPF_JEQ | BPF_K, 0, 6, 'g'),  // else: the program's own socket
      code(BPF_LD | BPF_B | BPF_ABS, 0, 0, 7),     // its "s"
      code(BPF_JMP | BPF_JEQ | BPF_K, 0, 4, 's'),  // else: the program's own socket
      code(BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_RANDOM)),
      code(BPF_ALU | BPF_MOD | BPF_K, 0, 0, static_cast<std::uint32_t>(listSockets)),
      code(BPF_ALU | BPF_ADD | BPF_K, 0, 0, 1),  // one of the list sockets
      code(BPF_RET | BPF_A, 0, 0, 0),
      code(BPF_RET | BPF_K, 0, 0, 0),
  };
}

}  // namespace

Status addListSockets(UdpSocket& socket, std::size_t count, int queueBytes) {
  count = std::min(count, kMostListSockets);
  if (count == 0 || !socket.listFds.empty()) {
    return Status::success();
  }
  Endpoint local;
  socklen_t length = sizeof local.address;
  if (getsockname(socket.fd.get(), &local.address.any, &length) != 0) {
    return Status::failure(std::strerror(errno));
  }
  // Only now may other sockets share the port: a socket that may share it from the start could
  // be given the port of another process's socket that may share it too.
  int on = 1;
  if (setsockopt(socket.fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    return Status::failure(std::strerror(errno));
  }
  for (std::size_t i = 0; i < count; ++i) {
    Result<UdpSocket> list = bindWildcard(socket.family, local.port(), true);
    if (!list.ok()) {
      return Status::failure(list.error);
    }
    setReceiveBufferSize(list.value, queueBytes);
    socket.listFds.push_back(std::move(list.value.fd));
    // The steering belongs to the group, which the first socket to join creates. Until it is
    // there, the kernel picks by sender: a datagram that reaches a list socket so is still read.
    if (i == 0) {
      std::vector<sock_filter> steering = listSteering(count);
      sock_fprog program{static_cast<unsigned short>(steering.size()), steering.data()};
      if (setsockopt(socket.fd.get(), SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program,
                     sizeof program) != 0) {
        return Status::failure(std::strerror(errno));
      }
    }
  }
  return Status::success();
}
