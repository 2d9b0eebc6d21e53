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

// The address of `slot` that a request reached or a reply leaves from: its IPv4 address or its
// IPv6 side.
static void appendServer(std::string& line, const Sim& sim, std::uint32_t slot, bool ipv6) {
  if (ipv6) {
    line += "[::1]:";
    appendNumber(line, sim.ipv6ServerPort + (slot - sim.table.ipv6First));
  } else {
    appendEndpoint(line, slotAddress(sim.table, slot), sim.serverPort);
  }
}

// One line for a status request: what befell it, the server and the sender.
static void logRequest(Sim& sim, std::string_view what, std::uint32_t slot, bool ipv6,
                       const Received& datagram, Nanos now) {
  if (logging(sim.log)) {
    std::string& line = startLine(sim.log);
    line += what;
    appendServer(line, sim, slot, ipv6);
    line += ' ';
    appendPeer(line, *datagram.from);
    commitLine(sim.log, now);
  }
}

// A status request that reached the server in `slot`, on its IPv6 side when `ipv6`: counted,
// then lost, left unanswered or answered after the server's latency, the same on both sides.
static void onStatusRequest(Sim& sim, std::uint32_t slot, bool ipv6, const Received& datagram,
                            Nanos now) {
  ++sim.stats.requests;
  std::uint32_t& received = sim.table.requests[slot];
  received += received < UINT32_MAX ? 1 : 0;
  logRequest(sim, "request ", slot, ipv6, datagram, now);
  if (isLost(sim.loss, Leg::kStatusRequest, slot, received)) {
    ++sim.stats.requestsLost;
    logRequest(sim, "lost request ", slot, ipv6, datagram, now);
    return;
  }
  if (slotIsSilent(sim.table, slot)) {
    return;
  }
  // An IPv6 sender is always ::1, whose bucket is that of source 0: no IPv4 sender has it.
  const auto& from = reinterpret_cast<const sockaddr_in&>(*datagram.from);
  const auto& from6 = reinterpret_cast<const sockaddr_in6&>(*datagram.from);
  const std::uint32_t source = ipv6 ? 0 : ntohl(from.sin_addr.s_addr);
  if (sim.options.rateLimit && !takeToken(sim.rateLimits, slot, source, now)) {
    ++sim.stats.rateLimited;
    logRequest(sim, "limited ", slot, ipv6, datagram, now);
    return;
  }
  Action reply;
  reply.due = now + Nanos{sim.table.latencyMs[slot]} * kMillisecond;
  reply.kind = ActionKind::StatusReply;
  reply.slot = slot;
  reply.clientAddress = source;
  reply.clientPort = ntohs(ipv6 ? from6.sin6_port : from.sin_port);
  reply.ipv6 = ipv6;
  for (std::uint32_t copy = 0; copy < sim.options.repeat; ++copy) {
    reply.ordinal = (received - 1) * sim.options.repeat + copy;
    schedule(sim, reply);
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
  onStatusRequest(sim, *slot, false, datagram, now);
}

void onIpv6ServerDatagram(Sim& sim, std::uint32_t side, const Received& datagram, Nanos now) {
  if (datagram.from->ss_family != AF_INET6 || !isLoopback(*datagram.from) ||
      !datagram.bytes.starts_with(kStatusRequestPrefix)) {
    ++sim.stats.ignored;
    return;
  }
  onStatusRequest(sim, slotForIpv6Side(sim.table, side), true, datagram, now);
}

// The message of a reply that the network does not lose, from the address it was asked at.
static Outgoing replyMessage(const Sim& sim, const Action& reply, std::string_view bytes) {
  if (reply.ipv6) {
    return Outgoing{peerV6Loopback(reply.clientPort), 0, bytes, false};
  }
  return Outgoing{peerV4(reply.clientAddress, reply.clientPort), slotAddress(sim.table, reply.slot),
                  bytes, false};
}

// Sends the kept replies: the IPv4 ones, first, in one batch through the shared socket, each
// IPv6 one through its own side's socket.
static void sendKept(Sim& sim, std::span<Outgoing> messages, std::size_t ipv4,
                     std::span<const Action* const> kept) {
  sendAll(sim.sockets[kServerSocket].get(), messages.first(ipv4), sim.stats.sendErrors);
  for (std::size_t i = ipv4; i < messages.size(); ++i) {
    const std::uint32_t side = kept[i]->slot - sim.table.ipv6First;
    sendAll(sim.ipv6Servers[side].get(), messages.subspan(i, 1), sim.stats.sendErrors);
  }
}

void sendStatusReplies(Sim& sim, std::span<const Action> replies) {
  std::array<Outgoing, kBatch> messages;
  std::array<const Action*, kBatch> kept{};  // the replies that the network does not lose
  std::size_t count = 0;
  std::size_t ipv4 = 0;
  // IPv4 replies first, then IPv6 ones.
  for (const bool ipv6 : {false, true}) {
    for (const Action& reply : replies) {
      if (reply.ipv6 != ipv6) {
        continue;
      }
      if (isLost(sim.loss, Leg::kStatusReply, reply.slot, reply.ordinal)) {
        ++sim.stats.repliesLost;
        if (logging(sim.log)) {
          std::string& line = startLine(sim.log);
          line += "lost reply ";
          appendServer(line, sim, reply.slot, reply.ipv6);
          commitLine(sim.log, monotonicNow());
        }
        continue;
      }
      buildSlotReply(sim.replyBytes[count], sim.table, reply.slot);
      messages[count] = replyMessage(sim, reply, sim.replyBytes[count]);
      kept[count++] = &reply;
    }
    ipv4 = ipv6 ? ipv4 : count;
  }
  Nanos sentAt = monotonicNow();
  sendKept(sim, std::span(messages.data(), count), ipv4, std::span(kept.data(), count));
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
      appendServer(line, sim, reply.slot, reply.ipv6);
      line += ' ';
      appendNumber(line, static_cast<std::uint64_t>(lateMicros));
      commitLine(sim.log, sentAt);
    }
  }
}

}  // namespace simnet
