// The simulated master: list requests and the list it sends back.

#include <arpa/inet.h>

#include <string>
#include <utility>
#include <vector>

#include "simnet/protocol.h"
#include "simnet/sim.h"
#include "simnet/status_reply.h"
#include "simnet/text.h"

namespace simnet {

// Drops the datagrams of the list that the network loses, and logs each one.
static void loseListDatagrams(Sim& sim, std::vector<Outgoing>& messages) {
  const std::uint64_t nth = ++sim.listsSent;
  std::vector<Outgoing> kept;
  kept.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    bool lastOfFirst = sim.options.loseLastListDatagram && nth == 1 && i + 1 == messages.size();
    if (!lastOfFirst && !isLost(sim.loss, Leg::kListDatagram, nth, i)) {
      kept.push_back(messages[i]);
      continue;
    }
    ++sim.stats.listDatagramsLost;
    if (logging(sim.log)) {
      std::string& line = startLine(sim.log);
      line += "lost list-datagram ";
      appendNumber(line, i);
      commitLine(sim.log, monotonicNow());
    }
  }
  messages = std::move(kept);
}

void sendList(Sim& sim, const Action& action) {
  Peer client = peerV4(action.clientAddress, action.clientPort);
  std::vector<Outgoing> messages = sameSender(client, 0, sim.list);
  loseListDatagrams(sim, messages);
  sendAll(sim.sockets[kMasterSocket].get(), messages, sim.stats.sendErrors);
  if (logging(sim.log)) {
    std::size_t sent = countSent(messages);
    logEvent(sim.log, monotonicNow(), "list-sent " + std::to_string(sent));
  }
  if (sim.options.masterStatus) {
    // From the master's own address and port, with a hostname no listed server has.
    std::vector<std::string> status = {statusReply(9999, Hostname{"Sim Master Status", {}})};
    std::vector<Outgoing> extra = sameSender(client, 0, status);
    sendUnsolicited(sim, kMasterSocket, extra, "master-status",
                    endpointText(sim.options.masterAddress, sim.masterPort));
  }
}

static void onListRequest(Sim& sim, const sockaddr_storage& sender, Nanos now) {
  const auto& from = reinterpret_cast<const sockaddr_in&>(sender);
  ++sim.stats.listRequests;
  if (!sim.listRequestSeen) {
    sim.listRequestSeen = true;
    sim.firstListRequest = now;
    setLogOrigin(sim.log, now);
  }
  if (logging(sim.log)) {
    logEvent(sim.log, now, "list-request " + peerText(sender));
  }
  if (sim.stats.listRequests <= sim.options.loseListRequests ||
      isLost(sim.loss, Leg::kListRequest, 0, sim.stats.listRequests)) {
    ++sim.stats.listRequestsLost;
    if (logging(sim.log)) {
      logEvent(sim.log, now, "lost list-request " + peerText(sender));
    }
    return;
  }
  std::uint32_t clientAddress = ntohl(from.sin_addr.s_addr);
  std::uint16_t clientPort = ntohs(from.sin_port);
  sendListExtras(sim, clientAddress, clientPort, now);
  if (!sim.options.masterSilent) {
    Action reply;
    reply.due = now + Nanos{sim.options.masterDelayMs} * kMillisecond;
    reply.kind = ActionKind::ListReply;
    reply.clientAddress = clientAddress;
    reply.clientPort = clientPort;
    schedule(sim, reply);
  }
}

void onMasterDatagram(Sim& sim, const Received& datagram, Nanos now) {
  if (!fromLoopbackV4(datagram) || !datagram.bytes.starts_with(kListRequestPrefix)) {
    ++sim.stats.ignored;
    return;
  }
  onListRequest(sim, *datagram.from, now);
}

}  // namespace simnet
