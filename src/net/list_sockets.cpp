#include "net/list_sockets.h"

#include <linux/filter.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "common/call_error.h"
#include "common/endpoint.h"
#include "net/receive_queue.h"
#include "protocol/datagram.h"

namespace {

// A byte of a list reply that the socket filter tests: a letter of the command word, at its
// offset in the UDP payload.
struct ListMark {
  std::uint32_t offset = 0;
  std::uint32_t letter = 0;
};

constexpr ListMark listMark(std::size_t index) {
  return {static_cast<std::uint32_t>(kOutOfBandHeader.size() + index),
          static_cast<unsigned char>(kListReplyCommand[index])};
}

// The first letter of the command word and its fourth (the "g" and "s" of getserversResponse).
// The first alone tells a list reply from a status reply; the fourth turns away more of the
// other commands. Each costs a load and a jump for every datagram on the port, and a datagram
// that passes in error is still read, only from a list socket.
constexpr std::array<std::size_t, 2> kMarkedLetters = {0, 3};
static_assert(kMarkedLetters[1] < kListReplyCommand.size(),
              "the list reply's command word is shorter than the socket filter's tests");
constexpr std::array<ListMark, 2> kListMarks = {listMark(kMarkedLetters[0]),
                                                listMark(kMarkedLetters[1])};

// Whether a datagram whose command word is `command` passes the socket filter's tests.
constexpr bool hasListMarks(std::string_view command) {
  return std::all_of(kMarkedLetters.begin(), kMarkedLetters.end(), [command](std::size_t i) {
    return i < command.size() && command[i] == kListReplyCommand[i];
  });
}
static_assert(!hasListMarks(kStatusReplyCommand),
              "status replies must reach the program's own socket, in arrival order");

// Chooses the socket of a datagram on the port: an index into the sockets in the order they
// joined, the program's own socket first. Offsets count from the UDP payload; a load past a
// short datagram's end returns 0, the program's own socket.
std::vector<sock_filter> listSteering(std::size_t listSockets) {
  const auto code = [](std::uint16_t op, std::uint8_t ifTrue, std::uint8_t ifFalse,
                       std::uint32_t k) {
    return sock_filter{op, ifTrue, ifFalse, k};
  };
  return {
      // Each marked letter, else the program's own socket (the last instruction).
      code(BPF_LD | BPF_B | BPF_ABS, 0, 0, kListMarks[0].offset),
      code(BPF_JMP | BPF_JEQ | BPF_K, 0, 6, kListMarks[0].letter),
      code(BPF_LD | BPF_B | BPF_ABS, 0, 0, kListMarks[1].offset),
      code(BPF_JMP | BPF_JEQ | BPF_K, 0, 4, kListMarks[1].letter),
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
  const Result<Endpoint> local = localEndpoint(socket);
  if (!local.ok()) {
    return Status::failure(local.error);
  }
  // Only now may other sockets share the port: a socket that may share it from the start could
  // be given the port of another process's socket that may share it too.
  int on = 1;
  if (setsockopt(socket.fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    return Status::failure(callError("setsockopt SO_REUSEPORT"));
  }
  for (std::size_t i = 0; i < count; ++i) {
    Result<UdpSocket> list = bindWildcard(socket.family, local.value.port(), true);
    if (!list.ok()) {
      return Status::failure(list.error);
    }
    // Ignored: a smaller queue only holds less of the list.
    static_cast<void>(setReceiveBufferSize(list.value, queueBytes));
    socket.listFds.push_back(std::move(list.value.fd));
    // The steering belongs to the group, which the first socket to join creates. Until it is
    // there, the kernel picks by sender: a datagram that reaches a list socket so is still read.
    if (i == 0) {
      std::vector<sock_filter> steering = listSteering(count);
      sock_fprog program{static_cast<unsigned short>(steering.size()), steering.data()};
      if (setsockopt(socket.fd.get(), SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program,
                     sizeof program) != 0) {
        return Status::failure(callError("setsockopt SO_ATTACH_REUSEPORT_CBPF"));
      }
    }
  }
  return Status::success();
}
