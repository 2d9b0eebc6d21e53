// The simulated game servers at work: status requests in, status replies out.

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "simnet/addresses.h"
#include "simnet/protocol.h"
#include "simnet/sim.h"
#include "simnet/text.h"

namespace simnet {

// The client's reading window (serverlist's default), for the summary's count of replies sent
// within it.
constexpr Nanos kClientWindow = 5 * kSecond;

// One line for a status request: what befell it, the server and the sender.
static void logRequest(Sim& sim, std::string_view what, const Received& datagram, Nanos now) {
  if (logging(sim.log)) {
    std::string& line = startLine(sim.log);
    line += what;
    appendEndpoint(line, datagram.local, sim.serverPort);
    line += ' ';
    appendPeer(line, *datagram.from);
    commitLine(sim.log, now);
  }
}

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
  std::uint32_t& received = sim.table.requests[*slot];
  received += received < UINT32_MAX ? 1 : 0;
  logRequest(sim, "request ", datagram, now);
  if (isLost(sim.loss, Leg::kStatusRequest, *slot, received)) {
    ++sim.stats.requestsLost;
    logRequest(sim, "lost request ", datagram, now);
    return;
  }
  if (slotIsSilent(sim.table, *slot)) {
    return;
  }
  if (sim.options.rateLimit &&
      !takeToken(sim.rateLimits, *slot, ntohl(from.sin_addr.s_addr), now)) {
    ++sim.stats.rateLimited;
    logRequest(sim, "limited ", datagram, now);
    return;
  }
  Action reply;
  reply.due = now + Nanos{sim.table.latencyMs[*slot]} * kMillisecond;
  reply.kind = ActionKind::StatusReply;
  reply.slot = *slot;
  reply.clientAddress = ntohl(from.sin_addr.s_addr);
  reply.clientPort = ntohs(from.sin_port);
  for (std::uint32_t copy = 0; copy < sim.options.repeat; ++copy) {
    reply.ordinal = (received - 1) * sim.options.repeat + copy;
    schedule(sim, reply);
  }
}

void sendStatusReplies(Sim& sim, std::span<const Action> replies) {
  std::array<Outgoing, kBatch> messages;
  std::array<const Action*, kBatch> kept{};  // the replies that the network does not lose
  std::size_t count = 0;
  for (const Action& reply : replies) {
    if (isLost(sim.loss, Leg::kStatusReply, reply.slot, reply.ordinal)) {
      ++sim.stats.repliesLost;
      if (logging(sim.log)) {
        std::string& line = startLine(sim.log);
        line += "lost reply ";
        appendEndpoint(line, slotAddress(sim.table, reply.slot), sim.serverPort);
        commitLine(sim.log, monotonicNow());
      }
      continue;
    }
    buildSlotReply(sim.replyBytes[count], sim.table, reply.slot);
    messages[count] = Outgoing{peerV4(reply.clientAddress, reply.clientPort),
                               slotAddress(sim.table, reply.slot), sim.replyBytes[count], false};
    kept[count++] = &reply;
  }
  Nanos sentAt = monotonicNow();
  sendAll(sim.sockets[kServerSocket].get(), std::span(messages.data(), count),
          sim.stats.sendErrors);
  Stats& stats = sim.stats;
  for (std::size_t i = 0; i < count; ++i) {
    if (!messages[i].sent) {
      continue;
    }
    const Action& reply = *kept[i];
    std::int64_t lateMicros = (sentAt - reply.due) / kMicrosecond;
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
      appendEndpoint(line, slotAddress(sim.table, reply.slot), sim.serverPort);
      line += ' ';
      appendNumber(line, static_cast<std::uint64_t>(lateMicros));
      commitLine(sim.log, sentAt);
    }
  }
}

}  // namespace simnet
