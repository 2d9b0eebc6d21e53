// The simulated masters: list requests and the lists they send back.

#include <arpa/inet.h>

#include <string>
#include <utility>
#include <vector>

#include "simnet/protocol.h"
#include "simnet/sim.h"
#include "simnet/status_reply.h"
#include "simnet/text.h"

namespace simnet {

std::string masterText(const Sim& sim, std::uint32_t master) {
  const auto port = static_cast<std::uint16_t>(sim.masterPort + master);
  if (sim.options.masterIpv6) {
    return "[::1]:" + std::to_string(port);
  }
  return endpointText(sim.options.masterAddress, port);
}

// Drops the datagrams of the list that the network loses, and logs each one.
static void loseListDatagrams(Sim& sim, std::uint32_t master, std::vector<Outgoing>& messages) {
  const std::uint64_t nth = ++sim.listsSent[master];
  // Master 0's draws are those of a lone master; the others' come from draws of their own.
  const std::uint64_t who = std::uint64_t{master} << 32 | nth;
  std::vector<Outgoing> kept;
  kept.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    bool lastOfFirst = sim.options.loseLastListDatagram && nth == 1 && i + 1 == messages.size();
    if (!lastOfFirst && !isLost(sim.loss, Leg::kListDatagram, who, i)) {
      kept.push_back(messages[i]);
      continue;
    }
    ++sim.stats.listDatagramsLost;
    if (logging(sim.log)) {
      std::string& line = startLine(sim.log);
      line += "lost list-datagram ";
      appendNumber(line, i);
      line += ' ';
      line += masterText(sim, master);
      commitLine(sim.log, monotonicNow());
    }
  }
  messages = std::move(kept);
}

// The extended list for the families asked, in an order of its own.
static std::vector<std::string> extendedList(Sim& sim, std::uint32_t master, std::uint32_t choice) {
  const std::uint64_t nth = ++sim.extendedListsSent;
  return buildExtendedDatagrams(sim.entries[master], sim.serverPort, (choice & kExtendedIpv4) != 0,
                                (choice & kExtendedIpv6) != 0,
                                sim.options.seed ^ (nth * 0xD1B54A32D192ED03U));
}

void sendList(Sim& sim, const Action& action) {
  const std::uint32_t master = action.slot;
  const Peer client = action.ipv6 ? peerV6Loopback(action.clientPort)
                                  : peerV4(action.clientAddress, action.clientPort);
  std::vector<std::string> extended;
  if (action.ordinal != kOldList) {
    extended = extendedList(sim, master, action.ordinal);
  }
  std::vector<Outgoing> messages =
      sameSender(client, 0, action.ordinal == kOldList ? sim.lists[master] : extended);
  loseListDatagrams(sim, master, messages);
  sendAll(sim.sockets[masterSocket(master)].get(), messages, sim.stats.sendErrors);
  if (logging(sim.log)) {
    std::size_t sent = countSent(messages);
    logEvent(sim.log, monotonicNow(),
             "list-sent " + std::to_string(sent) + ' ' + masterText(sim, master));
  }
  if (sim.options.masterStatus) {
    // From the master's own address and port, with a hostname no listed server has.
    std::vector<std::string> status = {statusReply(9999, Hostname{"Sim Master Status", {}})};
    std::vector<Outgoing> extra = sameSender(client, 0, status);
    sendUnsolicited(sim, masterSocket(master), extra, "master-status", masterText(sim, master));
  }
}

static void onListRequest(Sim& sim, std::uint32_t master, const sockaddr_storage& sender,
                          std::uint32_t choice, Nanos now) {
  const auto& from = reinterpret_cast<const sockaddr_in&>(sender);
  const auto& from6 = reinterpret_cast<const sockaddr_in6&>(sender);
  const bool ipv6 = sender.ss_family == AF_INET6;
  ++sim.stats.listRequests;
  // Each master loses its own first --lose-list-requests, so that which ones are lost does not
  // hang on the order the client's requests arrive in.
  const std::uint64_t nth = ++sim.stats.listRequestsByMaster[master];
  if (!sim.listRequestSeen) {
    sim.listRequestSeen = true;
    sim.firstListRequest = now;
    setLogOrigin(sim.log, now);
  }
  if (logging(sim.log)) {
    logEvent(sim.log, now, "list-request " + peerText(sender) + ' ' + masterText(sim, master));
  }
  if (nth <= sim.options.loseListRequests || isLost(sim.loss, Leg::kListRequest, master, nth)) {
    ++sim.stats.listRequestsLost;
    if (logging(sim.log)) {
      logEvent(sim.log, now,
               "lost list-request " + peerText(sender) + ' ' + masterText(sim, master));
    }
    return;
  }
  std::uint32_t clientAddress = ipv6 ? 0 : ntohl(from.sin_addr.s_addr);
  std::uint16_t clientPort = ntohs(ipv6 ? from6.sin6_port : from.sin_port);
  // The extras follow master 0's old requests from IPv4 alone, so that asking several masters,
  // or for both lists, does not multiply them.
  if (master == 0 && choice == kOldList && !ipv6) {
    sendListExtras(sim, clientAddress, clientPort, now);
  }
  if (!sim.options.masterSilent) {
    Action reply;
    reply.due = now + Nanos{sim.options.masterDelayMs} * kMillisecond;
    reply.kind = ActionKind::ListReply;
    reply.slot = master;
    reply.clientAddress = clientAddress;
    reply.clientPort = clientPort;
    reply.ordinal = choice;
    reply.ipv6 = ipv6;
    schedule(sim, reply);
  }
}

void onMasterDatagram(Sim& sim, std::uint32_t master, const Received& datagram, Nanos now) {
  // An IPv6 master's socket takes IPv6 alone, so its senders are ::1.
  const ListRequest request = readListRequest(datagram.bytes, sim.options.game);
  const bool loopback = fromLoopbackV4(datagram) ||
                        (datagram.from->ss_family == AF_INET6 && isLoopback(*datagram.from));
  if (!loopback || request.ask == ListAsk::kNone || request.ask == ListAsk::kWrongGame) {
    ++sim.stats.ignored;
    if (loopback && request.ask == ListAsk::kWrongGame && logging(sim.log)) {
      logEvent(sim.log, now,
               "refused list-request " + peerText(*datagram.from) + ' ' + masterText(sim, master));
    }
    return;
  }
  std::uint32_t choice = kOldList;
  if (request.ask == ListAsk::kExtended) {
    choice = (request.ipv4 ? std::uint32_t{kExtendedIpv4} : 0U) |
             (request.ipv6 ? std::uint32_t{kExtendedIpv6} : 0U);
  }
  onListRequest(sim, master, *datagram.from, choice, now);
}

}  // namespace simnet
