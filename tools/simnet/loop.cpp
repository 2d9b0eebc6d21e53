// The event loop: waits on the signals and the sockets, reads, and sends what is due.

#include <poll.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <iterator>

#include "simnet/child.h"
#include "simnet/sim.h"
#include "simnet/system.h"

namespace simnet {

constexpr std::uint64_t kMaxLoopTurns = 4'000'000'000;  // a guard; time ends the loop first
constexpr int kReadRoundsPerWake = 16;  // then serve the schedule before reading more
constexpr int kSendRoundsPerWake = 16;  // then read again before sending more

static void readSignals(Sim& sim) {
  for (int round = 0; round < 16; ++round) {
    signalfd_siginfo info{};
    if (read(sim.signals.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
      return;
    }
    if (info.ssi_signo == SIGCHLD) {
      if (sim.child.running && reapChild(sim.child, WNOHANG)) {
        sim.stopping = true;  // the command is done, and so are we
      }
    } else {
      sim.stopping = true;  // SIGINT, SIGTERM, SIGHUP: wind down and write the summary
    }
  }
}

// Reads what waits on the IPv6 servers' sockets that epoll names, one batch from each.
static void drainIpv6Servers(Sim& sim) {
  std::array<epoll_event, kBatch> ready{};
  for (int round = 0; round < kReadRoundsPerWake; ++round) {
    const int count = epoll_wait(sim.sockets[kIpv6ServerPoll].get(), ready.data(),
                                 static_cast<int>(ready.size()), 0);
    for (int i = 0; i < count; ++i) {
      const std::uint32_t side = ready[static_cast<std::size_t>(i)].data.u32;
      const std::size_t received = receiveBatch(sim.ipv6Servers[side].get(), *sim.receiveBuffers,
                                                sim.received, sim.ipv6ServerDrops[side]);
      for (std::size_t k = 0; k < received; ++k) {
        onIpv6ServerDatagram(sim, side, sim.received[k], sim.received[k].arrived);
      }
    }
    if (count < static_cast<int>(ready.size())) {
      return;
    }
  }
}

// Reads what is waiting on one socket, a bounded number of batches per wake-up.
static void drainSocket(Sim& sim, SocketId socket) {
  if (socket == kIpv6ServerPoll) {
    drainIpv6Servers(sim);
    return;
  }
  for (int round = 0; round < kReadRoundsPerWake; ++round) {
    std::size_t count = receiveBatch(sim.sockets[socket].get(), *sim.receiveBuffers, sim.received,
                                     sim.rxDrops[socket]);
    for (std::size_t i = 0; i < count; ++i) {
      const Received& datagram = sim.received[i];
      if (socket <= kLastMasterSocket) {
        onMasterDatagram(sim, socket - kMasterSocket, datagram, datagram.arrived);
      } else if (socket == kServerSocket) {
        onServerDatagram(sim, datagram, datagram.arrived);
      } else {
        ++sim.stats.ignored;  // the IPv6 socket only sends
      }
    }
    if (count < kBatch) {
      return;
    }
  }
}

void schedule(Sim& sim, Action action) {
  if (!addAction(sim.schedule, action)) {
    ++sim.stats.sendErrors;  // a reply the sim cannot hold is a reply it fails to send
  }
}

// Runs what is due, a bounded number of batches per wake-up. Status replies due together leave
// in one sendmmsg() call; the rarer actions run one by one.
static void runDueActions(Sim& sim) {
  auto& queue = sim.schedule.queue;
  std::array<Action, kBatch> batch;
  for (int round = 0; round < kSendRoundsPerWake; ++round) {
    Nanos now = monotonicNow();
    if (queue.empty() || queue.top().due > now) {
      return;
    }
    if (queue.top().kind != ActionKind::StatusReply) {
      Action action = queue.top();
      queue.pop();
      if (action.kind == ActionKind::ListReply) {
        sendList(sim, action);
      } else if (action.kind == ActionKind::Hostile) {
        sendHostile(sim, action);
      } else {
        sendTimedStatus(sim, action);
      }
      continue;
    }
    std::size_t count = 0;
    while (count < kBatch && !queue.empty() && queue.top().due <= now &&
           queue.top().kind == ActionKind::StatusReply) {
      batch[count++] = queue.top();
      queue.pop();
    }
    sendStatusReplies(sim, std::span(batch.data(), count));
  }
}

static timespec timeoutUntil(Nanos wakeAt, Nanos now) {
  Nanos wait = std::max<Nanos>(wakeAt - now, 0);
  return timespec{static_cast<time_t>(wait / kSecond), static_cast<long>(wait % kSecond)};
}

void runLoop(Sim& sim) {
  for (std::uint64_t turn = 0; turn < kMaxLoopTurns && !sim.stopping; ++turn) {
    Nanos now = monotonicNow();
    if (now >= sim.endAt) {
      return;
    }
    Nanos wakeAt = sim.endAt;
    if (!sim.schedule.queue.empty()) {
      wakeAt = std::min(wakeAt, sim.schedule.queue.top().due);
    }
    if (sim.flood.active) {
      // The master's own flood goes as fast as it can: it sends again once the sockets are seen to.
      const Nanos pause = sim.options.floodStatusBytes > 0 ? 0 : kMillisecond;
      wakeAt = std::min(wakeAt, std::min(sim.flood.end, now + pause));
    }
    // fds[0] is the signalfd, fds[1 + id] the socket `id`; poll() skips the -1 of an unused one.
    pollfd fds[1 + kSocketCount];
    fds[0] = pollfd{sim.signals.get(), POLLIN, 0};
    for (int id = 0; id < kSocketCount; ++id) {
      fds[1 + id] = pollfd{sim.sockets[id].get(), POLLIN, 0};
    }
    // Nanosecond timeout: a reply never leaves before its due time, and barely after it.
    timespec timeout = timeoutUntil(wakeAt, now);
    if (ppoll(fds, std::size(fds), &timeout, nullptr) < 0 && errno != EINTR) {
      std::fprintf(stderr, "simnet: poll failed: %s\n", errnoText().c_str());
      return;
    }
    if (fds[0].revents != 0) {
      readSignals(sim);
    }
    for (int id = 0; id < kSocketCount; ++id) {
      if (fds[1 + id].revents != 0) {
        drainSocket(sim, static_cast<SocketId>(id));
      }
    }
    runDueActions(sim);
    runFlood(sim);
  }
}

}  // namespace simnet
