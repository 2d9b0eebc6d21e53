// The state of one simulated network, and the steps of the simulation that share it.

#ifndef SERVERLIST_TOOLS_SIMNET_SIM_H_
#define SERVERLIST_TOOLS_SIMNET_SIM_H_

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"
#include "shared/clock.h"
#include "simnet/child.h"
#include "simnet/event_log.h"
#include "simnet/extended_list.h"
#include "simnet/loss.h"
#include "simnet/options.h"
#include "simnet/peer.h"
#include "simnet/schedule.h"
#include "simnet/server_table.h"
#include "simnet/socket_io.h"
#include "simnet/stats.h"

namespace simnet {

// --flood: a stream of junk and status replies to the client, at a fixed rate; with
// --flood-status, of the master's own large status replies, as fast as they go.
struct Flood {
  bool active = false;
  Nanos start = 0;
  Nanos end = 0;
  std::uint32_t clientAddress = 0;
  std::uint16_t clientPort = 0;
  std::uint64_t sent = 0;
  std::string status;
};

// Master i's socket is kMasterSocket + i.
enum SocketId {
  kMasterSocket,
  kLastMasterSocket = kMasterSocket + kMaxMasters - 1,
  kServerSocket,
  kIpv6Socket,
  kIpv6ServerPoll,  // an epoll descriptor over the IPv6 servers' sockets
  kSocketCount
};

inline SocketId masterSocket(std::uint32_t master) {
  return static_cast<SocketId>(kMasterSocket + master);
}

// The whole simulated network; one per process.
struct Sim {
  Options options;
  Nanos startedAt = 0;
  Nanos endAt = 0;
  UniqueFd signals;
  UniqueFd sockets[kSocketCount];
  std::uint16_t masterPort = 0;  // master 0's; master i listens on masterPort + i
  std::uint16_t serverPort = 0;
  std::uint16_t ipv6Port = 0;
  // IPv6 side k of a server listens on its own socket, [::1]:ipv6ServerPort + k.
  std::vector<UniqueFd> ipv6Servers;
  std::vector<std::uint32_t> ipv6ServerDrops;
  std::uint16_t ipv6ServerPort = 0;
  ServerTable table;
  std::vector<std::vector<std::string>> lists;  // each master's list datagrams
  std::vector<ListEntries> entries;             // each master's servers, for the extended list
  std::uint64_t extendedListsSent = 0;          // each one's order is a draw of its own
  std::vector<std::string> foreignList;
  std::vector<std::string> junk;
  Schedule schedule;
  Flood flood;
  EventLog log;
  Stats stats;
  Loss loss;
  RateLimits rateLimits;
  // Each master's list replies, numbered for the loss draw.
  std::array<std::uint64_t, kMaxMasters> listsSent{};
  std::uint32_t rxDrops[kSocketCount] = {};
  bool listRequestSeen = false;
  Nanos firstListRequest = 0;
  Child child;
  bool stopping = false;
  std::unique_ptr<ReceiveBatch> receiveBuffers = std::make_unique<ReceiveBatch>();
  std::array<Received, kBatch> received{};
  std::array<std::string, kBatch> replyBytes;  // status replies of the batch being sent
};

// master.cpp
// A datagram to `master`: a list request from a loopback client is answered, others ignored.
void onMasterDatagram(Sim& sim, std::uint32_t master, const Received& datagram, Nanos now);
// Sends the list of the action's master, and that master's status reply with --master-status.
void sendList(Sim& sim, const Action& action);
// The address and port of `master`.
std::string masterText(const Sim& sim, std::uint32_t master);

// game_servers.cpp
// A datagram to a game server: a status request to a known server schedules its reply.
void onServerDatagram(Sim& sim, const Received& datagram, Nanos now);
// The same for a datagram to IPv6 side `side`.
void onIpv6ServerDatagram(Sim& sim, std::uint32_t side, const Received& datagram, Nanos now);
// Sends status replies due together in one batch, and counts and logs them.
void sendStatusReplies(Sim& sim, std::span<const Action> replies);

// ipv6_servers.cpp
// True when ::1 can be bound; otherwise says so on standard error.
bool haveIpv6Loopback();
// Opens a socket for each server's IPv6 side on a run of ports of [::1], and the epoll descriptor
// that watches them; says why on standard error when it cannot.
bool openIpv6Servers(Sim& sim);

// unsolicited.cpp
// Sends datagrams that are not replies to a request, and logs them as one "unsolicited" line.
void sendUnsolicited(Sim& sim, SocketId socket, std::vector<Outgoing>& messages,
                     std::string_view what, const std::string& source);
// How many of `messages` went out.
std::size_t countSent(const std::vector<Outgoing>& messages);
// The messages that send each of `datagrams` from `from` to `to`.
std::vector<Outgoing> sameSender(const Peer& to, std::uint32_t from,
                                 const std::vector<std::string>& datagrams);
// Every tenth hostile datagram comes from the master, the others from 250 senders in turn.
void sendHostile(Sim& sim, const Action& action);
// An unsolicited status reply of --timed-status.
void sendTimedStatus(Sim& sim, const Action& action);
// Everything the options ask for "right after the list request arrives".
void sendListExtras(Sim& sim, std::uint32_t clientAddress, std::uint16_t clientPort, Nanos now);
// Keeps the flood at its rate: sends whatever the elapsed time calls for, in bounded bursts.
void runFlood(Sim& sim);
// Ends the flood and logs how many datagrams it sent.
void endFlood(Sim& sim);

// loop.cpp
// Holds `action` until it is due; a full schedule counts it as a send error.
void schedule(Sim& sim, Action action);
// Reads, schedules and sends until the lifetime is over, a signal arrives or the command ends.
void runLoop(Sim& sim);

// summary.cpp
// Writes the totals to --summary FILE, if given.
void writeSummary(const Sim& sim);

}  // namespace simnet

#endif  // SERVERLIST_TOOLS_SIMNET_SIM_H_
