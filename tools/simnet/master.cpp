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
  return endpointText(sim.options.masterAddress,
                      static_cast<std::uint16_t>(sim.masterPort + master));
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

void sendList(Sim& sim, const Action& action) {
  const std::uint32_t master = action.slot;
  Peer client = peerV4(action.clientAddress, action.clientPort);
  std::vector<Outgoing> messages = sameSender(client, 0, sim.lists[master]);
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
                          Nanos now) {
  const auto& from = reinterpret_cast<const sockaddr_in&>(sender);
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
  std::uint32_t clientAddress = ntohl(from.sin_addr.s_addr);
  std::uint16_t clientPort = ntohs(from.sin_port);
  // The extras follow master 0's requests alone, so that asking several masters does not
  // multiply them.
  if (master == 0) {
    sendListExtras(sim, clientAddress, clientPort, now);
  }
  if (!sim.options.masterSilent) {
    Action reply;
    reply.due = now + Nanos{sim.options.masterDelayMs} * kMillisecond;
    reply.kind = ActionKind::ListReply;
    reply.slot = master;
    reply.clientAddress = clientAddress;
    reply.clientPort = clientPort;
    schedule(sim, reply);
  }
}

void onMasterDatagram(Sim& sim, std::uint32_t master, const Received& datagram, Nanos now) {
  if (!fromLoopbackV4(datagram) || !datagram.bytes.starts_with(kListRequestPrefix)) {
    ++sim.stats.ignored;
    return;
  }
  onListRequest(sim, master, *datagram.from, now);
}

}  // namespace simnet
