// main: sets the simulated network up from the options, runs it, and winds it down.
//
// simnet is the project's simulated network. One process plays the master server and any number
// of game servers on loopback, for the end-to-end tests, the demo and the benchmarks.
//
// Everything runs on one thread around a ppoll() loop: datagrams are read in batches, every
// reply is put on a schedule keyed by its due time, and due replies leave in batches. Only
// loopback peers are ever answered, and every destination is checked again right before sending.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "simnet/addresses.h"
#include "simnet/child.h"
#include "simnet/junk.h"
#include "simnet/list_datagrams.h"
#include "simnet/sim.h"
#include "simnet/system.h"
#include "simnet/text.h"

namespace simnet {

static bool openSockets(Sim& sim) {
  const Options& options = sim.options;
  if (!bindUdp(sim.sockets[kMasterSocket], AF_INET,
               peerV4(options.masterAddress, options.masterPort), false, sim.masterPort,
               "master")) {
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
  return true;
}

static void buildDatagrams(Sim& sim) {
  std::vector<std::uint32_t> addresses(sim.options.servers);
  for (std::uint32_t i = 0; i < sim.options.servers; ++i) {
    addresses[i] = kFirstServer + i;
  }
  for (std::uint32_t k = 0; k < sim.options.phantomListed; ++k) {
    addresses.push_back(kPhantomBase + 1 + k);
  }
  sim.list = buildListDatagrams(addresses, sim.serverPort, sim.options.largeFirst);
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
  if (!openSockets(sim)) {
    return 1;
  }
  sim.table = makeServerTable(sim.options);
  sim.loss = makeLoss(sim.options);
  buildDatagrams(sim);

  std::FILE* readyTo = sim.options.command.empty() ? stdout : stderr;
  std::fprintf(readyTo, "ready master=%s server_port=%u ipv6_port=%u\n",
               endpointText(sim.options.masterAddress, sim.masterPort).c_str(),
               static_cast<unsigned>(sim.serverPort), static_cast<unsigned>(sim.ipv6Port));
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
