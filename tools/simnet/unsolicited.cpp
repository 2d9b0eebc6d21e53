// Datagrams that answer no request: the extras after a list request, and the flood.

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "simnet/addresses.h"
#include "simnet/junk.h"
#include "simnet/sim.h"
#include "simnet/status_reply.h"
#include "simnet/text.h"

namespace simnet {

// One constant is shared by every non-status flood datagram; Outgoing only views its bytes, so
// building a burst copies nothing.
constexpr std::string_view kFloodJunk =
    "\xFF\xFF\xFF\xFF"
    "floodJunk\n";

// Each hostile datagram goes out at a random offset in [0, 4.5 s) after the list request.
constexpr Nanos kHostileSpread = 4500 * kMillisecond;  // within the client's window
constexpr std::uint64_t kFloodPerSecond = 10'000;
// This caps one runFlood call, so a long pause in the loop cannot send everything owed at once.
constexpr std::uint64_t kMaxFloodBurst = 256;
constexpr std::uint64_t kFloodStatusEvery = 10;  // every 10th flood datagram is a status reply

// sendAll marks a message sent only once the kernel took it, so this is the count of accepted
// datagrams.
std::size_t countSent(const std::vector<Outgoing>& messages) {
  return static_cast<std::size_t>(std::count_if(
      messages.begin(), messages.end(), [](const Outgoing& message) { return message.sent; }));
}

// Send failures go into the run's sendErrors. The sent count is only computed when logging is on.
void sendUnsolicited(Sim& sim, SocketId socket, std::vector<Outgoing>& messages,
                     std::string_view what, const std::string& source) {
  sendAll(sim.sockets[socket].get(), messages, sim.stats.sendErrors);
  if (logging(sim.log)) {
    std::size_t sent = countSent(messages);
    logEvent(sim.log, monotonicNow(),
             "unsolicited " + std::string(what) + ' ' + source + ' ' + std::to_string(sent));
  }
}

// Each Outgoing views a string in `datagrams`, so that vector must outlive the returned messages;
// every caller here keeps both local.
std::vector<Outgoing> sameSender(const Peer& to, std::uint32_t from,
                                 const std::vector<std::string>& datagrams) {
  std::vector<Outgoing> messages;
  messages.reserve(datagrams.size());
  for (const std::string& datagram : datagrams) {
    messages.push_back(Outgoing{to, from, datagram, false});
  }
  return messages;
}

void sendTimedStatus(Sim& sim, const Action& action) {
  // Each timed slot gets its own loopback source: slot 0 sends from kTimedSourceBase + 1. The
  // reply uses server number 9000 + slot and hostname "Sim Timed <slot>".
  std::uint32_t source = kTimedSourceBase + action.slot + 1;
  std::vector<std::string> status = {
      statusReply(9000 + action.slot, Hostname{"Sim Timed", action.slot})};
  std::vector<Outgoing> messages =
      sameSender(peerV4(action.clientAddress, action.clientPort), source, status);
  sendUnsolicited(sim, kServerSocket, messages, "timed-status",
                  endpointText(source, sim.serverPort));
}

void sendHostile(Sim& sim, const Action& action) {
  // Slots 9, 19, 29 and so on come from the master socket with source 0, which is that socket's
  // own address. Other slots rotate over kHostileSources addresses starting at kHostileSourceBase
  // + 1.
  const bool fromMaster = action.slot % 10 == 9;
  std::vector<std::string> datagram = {hostileDatagram(sim.options.seed, action.slot, fromMaster)};
  const std::uint32_t source =
      fromMaster ? 0 : kHostileSourceBase + 1 + action.slot % kHostileSources;
  std::vector<Outgoing> messages =
      sameSender(peerV4(action.clientAddress, action.clientPort), source, datagram);
  sendUnsolicited(sim, fromMaster ? kMasterSocket : kServerSocket, messages, "hostile",
                  fromMaster ? masterText(sim, 0) : endpointText(source, sim.serverPort));
}

void sendListExtras(Sim& sim, std::uint32_t clientAddress, std::uint16_t clientPort, Nanos now) {
  const Options& options = sim.options;
  Peer client = peerV4(clientAddress, clientPort);
  // Each extra is sent at once and only when its option is on. The IPv6 status goes from the IPv6
  // socket to ::1 at the client's port.
  if (options.foreignList) {
    std::vector<Outgoing> messages = sameSender(client, kForeignListSource, sim.foreignList);
    sendUnsolicited(sim, kServerSocket, messages, "foreign-list",
                    endpointText(kForeignListSource, sim.serverPort));
  }
  if (options.ipv6Status) {
    std::vector<std::string> status = {statusReply(9998, Hostname{"Sim IPv6 Status", {}})};
    std::vector<Outgoing> messages = sameSender(peerV6Loopback(clientPort), 0, status);
    sendUnsolicited(sim, kIpv6Socket, messages, "ipv6-status",
                    "[::1]:" + std::to_string(sim.ipv6Port));
  }
  if (options.junk) {
    std::vector<Outgoing> messages = sameSender(client, kJunkSource, sim.junk);
    for (std::size_t n = 0; n < messages.size(); ++n) {
      // Every junk datagram gets a source of its own: the third comes from kJunkSource + 2.
      messages[n].from = kJunkSource + static_cast<std::uint32_t>(n);
    }
    sendUnsolicited(sim, kServerSocket, messages, "junk",
                    endpointText(kJunkSource, sim.serverPort));
  }
  // Timed statuses are scheduled rather than sent, each at its own delay in milliseconds after
  // this list request; k picks its source and reply.
  for (std::uint32_t k = 0; k < options.timedStatusMs.size(); ++k) {
    Action timed;
    timed.due = now + Nanos{options.timedStatusMs[k]} * kMillisecond;
    timed.kind = ActionKind::TimedStatus;
    timed.slot = k;
    timed.clientAddress = clientAddress;
    timed.clientPort = clientPort;
    schedule(sim, timed);
  }
  // A fresh generator with the run's seed is built on every call, so each list request gets the
  // same sequence of hostile offsets.
  std::mt19937_64 spread(options.seed);
  for (std::uint32_t k = 0; k < options.hostile; ++k) {
    Action hostile;
    hostile.due = now + static_cast<Nanos>(spread() % static_cast<std::uint64_t>(kHostileSpread));
    hostile.kind = ActionKind::Hostile;
    hostile.slot = k;
    hostile.clientAddress = clientAddress;
    hostile.clientPort = clientPort;
    schedule(sim, hostile);
  }
  if (options.floodMs > 0) {
    // A later list request moves the stream to its sender and extends it.
    Flood& flood = sim.flood;
    // Only a flood that is not already running resets start and sent. A running flood keeps its
    // pace count, and only its end and target change.
    if (!flood.active) {
      flood.active = true;
      flood.start = now;
      flood.sent = 0;
    }
    // max keeps an earlier, later end rather than shortening the flood.
    flood.end = std::max(flood.end, now + Nanos{options.floodMs} * kMillisecond);
    flood.clientAddress = clientAddress;
    flood.clientPort = clientPort;
  }
}

void endFlood(Sim& sim) {
  sim.flood.active = false;
  if (logging(sim.log)) {
    const std::string source = sim.options.floodStatusBytes > 0
                                   ? masterText(sim, 0)
                                   : endpointText(kFloodSource, sim.serverPort);
    logEvent(sim.log, monotonicNow(),
             "unsolicited flood " + source + ' ' + std::to_string(sim.flood.sent));
  }
}

// --flood-status: the master's own status reply, padded with player lines to the size asked
// for, as many as the socket takes, a burst each turn of the loop.
void runMasterStatusFlood(Sim& sim, const Peer& client) {
  Flood& flood = sim.flood;
  // The padded reply is built once. Padding lines are added until it reaches the size asked for,
  // then it is cut to exactly that size (at least 1 byte), and the last byte is set to a newline
  // so a cut padding line still ends the reply.
  if (flood.status.empty()) {
    flood.status = statusReply(9996, Hostname{"Sim Flood Master", {}});
    while (flood.status.size() < sim.options.floodStatusBytes) {
      flood.status += "0 999 \"flood\"\n";
    }
    flood.status.resize(std::max<std::size_t>(sim.options.floodStatusBytes, 1));
    flood.status.back() = '\n';
  }
  // No rate pacing here: a full burst of identical messages each turn, with sendAll waiting
  // (bounded) while the buffer is full.
  std::vector<Outgoing> messages(kMaxFloodBurst, Outgoing{client, 0, flood.status, false});
  sendAll(sim.sockets[masterSocket(0)].get(), messages, sim.stats.sendErrors);
  flood.sent += countSent(messages);
}

void runFlood(Sim& sim) {
  Flood& flood = sim.flood;
  if (!flood.active) {
    return;
  }
  Nanos now = monotonicNow();
  // The flood ends on the first turn at or past its end, and that turn sends nothing.
  if (now >= flood.end) {
    endFlood(sim);
    return;
  }
  Peer client = peerV4(flood.clientAddress, flood.clientPort);
  if (sim.options.floodStatusBytes > 0) {
    runMasterStatusFlood(sim, client);
    return;
  }
  if (flood.status.empty()) {
    flood.status = statusReply(9997, Hostname{"Sim Flood", {}});
  }
  // This is how many datagrams are due by now at 10,000 per second, plus one so one goes out at
  // the start. At 2.5 ms that is 26; with 20 already sent, 6 go now.
  auto target = static_cast<std::uint64_t>(now - flood.start) * kFloodPerSecond / kSecond + 1;
  // min(target, sent) keeps the subtraction from wrapping if sent is ahead of target.
  std::uint64_t count = std::min(target - std::min(target, flood.sent), kMaxFloodBurst);
  std::vector<Outgoing> messages;
  for (std::uint64_t i = 0; i < count; ++i) {
    // Counting across bursts, the 10th, 20th, 30th datagram and so on is the status reply.
    bool status = (flood.sent + i) % kFloodStatusEvery == kFloodStatusEvery - 1;
    messages.push_back(Outgoing{client, kFloodSource,
                                status ? std::string_view(flood.status) : kFloodJunk, false});
  }
  sendAll(sim.sockets[kServerSocket].get(), messages, sim.stats.sendErrors);
  // This counts every datagram attempted, not only those the kernel accepted, so refused or failed
  // sends still advance the pace.
  flood.sent += count;
}

}  // namespace simnet
