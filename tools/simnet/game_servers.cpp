// The simulated game servers at work: status requests in, status replies out.

#include <arpa/inet.h>

#include <array>
#include <chrono>
#include <optional>

#include "common/constants.h"
#include "simnet/addresses.h"
#include "simnet/protocol.h"
#include "simnet/sim.h"
#include "simnet/text.h"

namespace simnet {

// The client's reading window, for the summary's count of replies sent within it.
constexpr Nanos kClientWindow = std::chrono::nanoseconds(kReadWindow).count();

void onServerDatagram(Sim& sim, const Received& datagram, Nanos now) {
  std::optional<std::uint32_t> slot;
  if (fromLoopbackV4(datagram) && isLoopbackV4(datagram.local) &&
      datagram.bytes.starts_with(kStatusRequestPrefix)) {
    slot = slotForAddress(sim.table, datagram.local);
  }
  if (!slot) {
    // Counted, not logged: a run may send hundreds of thousands of them.
    const std::uint32_t phantom = datagram.local - kPhantomBase - 1;
    if (fromLoopbackV4(datagram) && datagram.bytes.starts_with(kStatusRequestPrefix) &&
        datagram.local > kPhantomBase && phantom < sim.options.phantomListed) {
      ++sim.stats.phantomRequests;
    } else {
      ++sim.stats.ignored;
    }
    return;
  }
  const auto& from = reinterpret_cast<const sockaddr_in&>(*datagram.from);
  ++sim.stats.requests;
  sim.table.queried[*slot] = 1;
  if (logging(sim.log)) {
    std::string& line = startLine(sim.log);
    line += "request ";
    appendEndpoint(line, datagram.local, sim.serverPort);
    line += ' ';
    appendPeer(line, *datagram.from);
    commitLine(sim.log, now);
  }
  if (slotIsSilent(sim.table, *slot)) {
    return;
  }
  Action reply;
  reply.due = now + Nanos{sim.table.latencyMs[*slot]} * kMillisecond;
  reply.kind = ActionKind::StatusReply;
  reply.slot = *slot;
  reply.clientAddress = ntohl(from.sin_addr.s_addr);
  reply.clientPort = ntohs(from.sin_port);
  for (std::uint32_t copy = 0; copy < sim.options.repeat; ++copy) {
    schedule(sim, reply);
  }
}

void sendStatusReplies(Sim& sim, std::span<const Action> replies) {
  std::array<Outgoing, kBatch> messages;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const Action& reply = replies[i];
    buildSlotReply(sim.replyBytes[i], sim.table, reply.slot);
    messages[i] = Outgoing{peerV4(reply.clientAddress, reply.clientPort),
                           slotAddress(sim.table, reply.slot), sim.replyBytes[i], false};
  }
  Nanos sentAt = monotonicNow();
  sendAll(sim.sockets[kServerSocket].get(), std::span(messages.data(), replies.size()),
          sim.stats.sendErrors);
  Stats& stats = sim.stats;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    if (!messages[i].sent) {
      continue;
    }
    std::int64_t lateMicros = (sentAt - replies[i].due) / kMicrosecond;
    ++stats.repliesSent;
    recordLateness(stats.lateness, lateMicros);
    if (!sim.listRequestSeen || sentAt < sim.firstListRequest + kClientWindow) {
      ++stats.repliesInWindow;
    }
    if (sentAt < sim.startedAt + kClientWindow) {
      ++stats.repliesInReadyWindow;
    }
    if (logging(sim.log)) {
      std::string& line = startLine(sim.log);
      line += "reply ";
      appendEndpoint(line, slotAddress(sim.table, replies[i].slot), sim.serverPort);
      line += ' ';
      appendNumber(line, static_cast<std::uint64_t>(lateMicros));
      commitLine(sim.log, sentAt);
    }
  }
}

}  // namespace simnet
