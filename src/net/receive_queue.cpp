/*
 * Sets, reads and sums up a UDP socket's kernel receive queue through socket options. The size is
 * asked for first with the forcing option and then with the capped one. grantedQueue turns an
 * unreadable size into 0 bytes, which small() counts as small. receiveQueueState takes the queued
 * bytes of the program's own socket only, but adds the drops of every list socket that answers.
 */
#include "net/receive_queue.h"

#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "common/call_error.h"

Status setReceiveBufferSize(const UdpSocket& socket, int bytes) {
  if (setsockopt(socket.fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0) {
    return Status::success();
  }
  // Without the privilege the system caps the size at its limit (net.core.rmem_max).
  if (setsockopt(socket.fd.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0) {
    return Status::success();
  }
  return Status::failure(callError("setsockopt SO_RCVBUF " + std::to_string(bytes)));
}

Result<std::size_t> receiveBufferSize(const UdpSocket& socket) {
  int bytes = 0;
  socklen_t length = sizeof bytes;
  if (getsockopt(socket.fd.get(), SOL_SOCKET, SO_RCVBUF, &bytes, &length) != 0) {
    return Result<std::size_t>::failure(callError("getsockopt SO_RCVBUF"));
  }
  // A negative value is clamped to 0 so that it cannot wrap to a huge size.
  return Result<std::size_t>::success(static_cast<std::size_t>(std::max(bytes, 0)));
}

GrantedQueue grantedQueue(const UdpSocket& socket) {
  GrantedQueue granted;
  if (Result<std::size_t> bytes = receiveBufferSize(socket); bytes.ok()) {
    granted.bytes = bytes.value;
  }
  return granted;
}

namespace {

Result<QueueState> queueStateOf(int fd) {
  std::array<std::uint32_t, SK_MEMINFO_VARS> memory{};
  socklen_t length = sizeof memory;
  if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, memory.data(), &length) != 0) {
    return Result<QueueState>::failure(callError("getsockopt SO_MEMINFO"));
  }
  QueueState state;
  state.queuedBytes = memory[SK_MEMINFO_RMEM_ALLOC];
  // The kernel may fill fewer fields than the array holds. Drops are read only when the returned
  // length reaches past their index; otherwise they stay 0.
  if (length > SK_MEMINFO_DROPS * sizeof memory[0]) {
    state.drops = memory[SK_MEMINFO_DROPS];
  }
  return Result<QueueState>::success(state);
}

}  // namespace

Result<QueueState> receiveQueueState(const UdpSocket& socket) {
  Result<QueueState> state = queueStateOf(socket.fd.get());
  if (!state.ok()) {
    return state;
  }
  for (const UniqueFd& list : socket.listFds) {
    // A list socket whose state cannot be read adds no drops rather than failing the whole result.
    if (Result<QueueState> listState = queueStateOf(list.get()); listState.ok()) {
      state.value.drops += listState.value.drops;
    }
  }
  return state;
}

Status enableReceiveTimes(const UdpSocket& socket) {
  int on = 1;
  if (setsockopt(socket.fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
    return Status::failure(callError("setsockopt SO_TIMESTAMPNS"));
  }
  return Status::success();
}
