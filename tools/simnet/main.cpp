// main: sets the simulated network up from the options, runs it, and winds it down.
//
// simnet is the project's simulated network. One process plays up to 16 master servers and any
// number of game servers on loopback, for the end-to-end tests, the demo and the benchmarks.
//
// Everything runs on one thread around a ppoll() loop: datagrams are read in batches, every
// reply is put on a schedule keyed by its due time, and due replies leave in batches. Only
// loopback peers are ever answered, and every destination is checked again right before sending.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "simnet/addresses.h"
#include "simnet/child.h"
#include "simnet/junk.h"
#include "simnet/list_datagrams.h"
#include "simnet/master_lists.h"
#include "simnet/sim.h"
#include "simnet/system.h"
#include "simnet/text.h"

namespace simnet {

constexpr int kMasterPortPicks = 32;

// Where master 0 listens, or master i with `port` + i.
static Peer masterPeer(const Options& options, std::uint16_t port) {
  return options.masterIpv6 ? peerV6Loopback(port) : peerV4(options.masterAddress, port);
}

// Master i on the port after master i-1's. With --master port 0 the system picks master 0's, and
// one of the next ports being taken means picking again, a bounded number of times.
static bool openMasters(Sim& sim) {
  const Options& options = sim.options;
  const bool anyPort = options.masterPort == 0;
  const int family = options.masterIpv6 ? AF_INET6 : AF_INET;
  for (int pick = 0; pick < (anyPort ? kMasterPortPicks : 1); ++pick) {
    if (!bindUdp(sim.sockets[kMasterSocket], family, masterPeer(options, options.masterPort), false,
                 sim.masterPort, "master")) {
      return false;
    }
    std::uint32_t bound = 1;
    for (; bound < options.masters && sim.masterPort + bound <= 65535; ++bound) {
      const Peer local = masterPeer(options, static_cast<std::uint16_t>(sim.masterPort + bound));
      UniqueFd& fd = sim.sockets[masterSocket(bound)];
      std::uint16_t port = 0;
      if (anyPort ? !tryBindUdp(fd, family, local, false, port)
                  : !bindUdp(fd, family, local, false, port, "master " + std::to_string(bound))) {
        break;
      }
    }
    if (bound == options.masters) {
      return true;
    }
    for (std::uint32_t master = 0; master < options.masters; ++master) {
      sim.sockets[masterSocket(master)].reset();
    }
  }
  if (anyPort) {
    std::fprintf(stderr, "simnet: found no %u free ports in a row for the masters on %s\n",
                 static_cast<unsigned>(options.masters),
                 peerText(masterPeer(options, 0).address).c_str());
  }
  return false;
}

static bool openSockets(Sim& sim) {
  const Options& options = sim.options;
  if (options.masterIpv6 && !haveIpv6Loopback()) {
    return false;
  }
  if (!openMasters(sim)) {
    return false;
  }
  // Wildcard, so that one socket receives the requests for every 127.1.x.y and 127.3.0.k;
  // IP_PKTINFO tells which address each one was sent to.
  if (!bindUdp(sim.sockets[kServerSocket], AF_INET, peerV4(INADDR_ANY, options.serverPort), true,
               sim.serverPort, "game server")) {
    return false;
  }
  if (options.ipv6Status && !bindUdp(sim.sockets[kIpv6Socket], AF_INET6, peerV6Loopback(0), false,
                                     sim.ipv6Port, "IPv6")) {
    return false;
  }
  return openIpv6Servers(sim);
}

// What `master` lists: its servers' IPv4 addresses (and master 0's phantoms), and the ports of
// their IPv6 sides.
static ListEntries listEntries(const Sim& sim, std::uint32_t master) {
  ListEntries entries;
  for (const std::uint32_t slot : listedServers(sim.options, master)) {
    if (slotHasIpv4(sim.table, slot)) {
      entries.ipv4.push_back(kFirstServer + slot);
    }
    if (slot >= sim.table.ipv6First) {
      entries.ipv6Ports.push_back(
          static_cast<std::uint16_t>(sim.ipv6ServerPort + (slot - sim.table.ipv6First)));
    }
  }
  for (std::uint32_t k = 0; master == 0 && k < sim.options.phantomListed; ++k) {
    entries.ipv4.push_back(kPhantomBase + 1 + k);
  }
  return entries;
}

static void buildDatagrams(Sim& sim) {
  for (std::uint32_t master = 0; master < sim.options.masters; ++master) {
    sim.entries.push_back(listEntries(sim, master));
    sim.lists.push_back(
        buildListDatagrams(sim.entries.back().ipv4, sim.serverPort, sim.options.largeFirst));
  }
  if (sim.options.foreignList) {
    std::vector<std::uint32_t> foreign;
    for (std::uint32_t k = 1; k <= kForeignServers; ++k) {
      foreign.push_back(kForeignServerBase + k);
    }
    sim.foreignList = buildListDatagrams(foreign, sim.serverPort, 0);
  }
  if (sim.options.junk) {
    sim.junk = buildJunk();
  }
}

// Stops the command if it is still running, closes the log, writes the summary.
static int finish(Sim& sim) {
  if (sim.child.running) {
    std::fprintf(stderr, "simnet: stopping the command (pid %d)\n",
                 static_cast<int>(sim.child.pid));
    stopChild(sim.child);
  }
  if (sim.flood.active) {
    endFlood(sim);
  }
  if (!sim.log.originKnown) {
    setLogOrigin(sim.log, sim.startedAt);
  }
  if (sim.log.earlyDropped > 0) {
    std::fprintf(stderr, "simnet: %llu log lines dropped before the first list request\n",
                 static_cast<unsigned long long>(sim.log.earlyDropped));
  }
  sim.log.file.reset();
  writeSummary(sim);
  return sim.child.pid > 0 ? exitCodeOf(sim.child.status) : 0;
}

static int run(int argc, char** argv) {
  Sim sim;
  sim.startedAt = monotonicNow();
  switch (parseOptions(argc, argv, sim.options)) {
    case ParseOutcome::Run:
      break;
    case ParseOutcome::Help:
      return 0;
    case ParseOutcome::Error:
      return 2;
  }
  sim.endAt = sim.startedAt + static_cast<Nanos>(sim.options.lifetimeSeconds * kSecond);
  // Timers fire within about a microsecond instead of the default 50 µs slack.
  prctl(PR_SET_TIMERSLACK, 1UL);

  sigset_t handled = handledSignals();
  sigprocmask(SIG_BLOCK, &handled, nullptr);
  sim.signals = UniqueFd(signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!sim.signals.valid()) {
    std::fprintf(stderr, "simnet: signalfd: %s\n", errnoText().c_str());
    return 1;
  }
  if (!sim.options.logPath.empty()) {
    sim.log.file = File(std::fopen(sim.options.logPath.c_str(), "we"));
    if (!sim.log.file) {
      std::fprintf(stderr, "simnet: cannot write %s: %s\n", sim.options.logPath.c_str(),
                   errnoText().c_str());
      return 2;
    }
    std::setvbuf(sim.log.file.get(), nullptr, _IOFBF, std::size_t{1} << 20);
  }
  sim.table = makeServerTable(sim.options);
  if (!openSockets(sim)) {
    return 1;
  }
  sim.loss = makeLoss(sim.options);
  buildDatagrams(sim);

  std::FILE* readyTo = sim.options.command.empty() ? stdout : stderr;
  // master= is master 0 alone, as readers of a lone master's line expect.
  std::string masters = masterText(sim, 0);
  for (std::uint32_t master = 1; master < sim.options.masters; ++master) {
    masters += ',' + masterText(sim, master);
  }
  // The first IPv6 side's port, only when there is one, so that the line stays as it was
  // without them.
  std::string ipv6Servers;
  if (ipv6Sides(sim.table) > 0) {
    ipv6Servers = " ipv6_server_port=" + std::to_string(sim.ipv6ServerPort);
  }
  std::fprintf(readyTo, "ready master=%s masters=%s server_port=%u ipv6_port=%u%s\n",
               masterText(sim, 0).c_str(), masters.c_str(), static_cast<unsigned>(sim.serverPort),
               static_cast<unsigned>(sim.ipv6Port), ipv6Servers.c_str());
  std::fflush(readyTo);

  if (!sim.options.command.empty() && !spawnCommand(sim.child, sim.options.command)) {
    finish(sim);
    return 127;
  }
  runLoop(sim);
  if (sim.child.running && monotonicNow() >= sim.endAt) {
    std::fprintf(stderr, "simnet: lifetime of %g s is over\n", sim.options.lifetimeSeconds);
  }
  return finish(sim);
}

}  // namespace simnet

int main(int argc, char** argv) {
  return simnet::run(argc, argv);
}
