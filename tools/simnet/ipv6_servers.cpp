// The game servers' IPv6 sides: one socket each on [::1], on a run of ports.

#include <sys/epoll.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "simnet/sim.h"
#include "simnet/system.h"

namespace simnet {

constexpr int kIpv6PortPicks = 32;
constexpr rlim_t kSpareDescriptors = 64;  // for the other sockets, the log and the command

// ::1 takes a socket at all: a host without IPv6 gets one plain message instead of many.
bool haveIpv6Loopback() {
  UniqueFd probe;
  std::uint16_t port = 0;
  if (tryBindUdp(probe, AF_INET6, peerV6Loopback(0), false, port)) {
    return true;
  }
  std::fprintf(stderr, "simnet: IPv6 is asked for, but this host has no IPv6 loopback: [::1]: %s\n",
               errnoText().c_str());
  return false;
}

// One descriptor per IPv6 side: the soft limit goes up to what they need, within the hard one.
static bool reserveDescriptors(rlim_t sockets) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return false;
  }
  const rlim_t need = sockets + kSpareDescriptors;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < need) {
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < need) {
      std::fprintf(stderr, "simnet: %llu IPv6 servers need %llu descriptors; the limit is %llu\n",
                   static_cast<unsigned long long>(sockets), static_cast<unsigned long long>(need),
                   static_cast<unsigned long long>(limit.rlim_max));
      return false;
    }
    limit.rlim_cur = need;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      std::fprintf(stderr, "simnet: cannot raise the descriptor limit: %s\n", errnoText().c_str());
      return false;
    }
  }
  return true;
}

// Binds sides 0..N-1 on base..base+N-1; with base 0 the system picks the first port, moved down
// when the run would pass 65535. False, with errno set, when a port is taken.
static bool bindRun(Sim& sim, std::uint16_t base) {
  const std::uint32_t sides = static_cast<std::uint32_t>(sim.ipv6Servers.size());
  std::uint16_t port = 0;
  if (!tryBindUdp(sim.ipv6Servers[0], AF_INET6, peerV6Loopback(base), false, port)) {
    return false;
  }
  if (port + (sides - 1) > 65535 &&
      !tryBindUdp(sim.ipv6Servers[0], AF_INET6,
                  peerV6Loopback(static_cast<std::uint16_t>(65536 - sides)), false, port)) {
    return false;
  }
  for (std::uint32_t side = 1; side < sides; ++side) {
    std::uint16_t bound = 0;
    if (!tryBindUdp(sim.ipv6Servers[side], AF_INET6,
                    peerV6Loopback(static_cast<std::uint16_t>(port + side)), false, bound)) {
      return false;
    }
  }
  sim.ipv6ServerPort = port;
  return true;
}

static bool pollIpv6Servers(Sim& sim) {
  UniqueFd& poller = sim.sockets[kIpv6ServerPoll];
  poller = UniqueFd(epoll_create1(EPOLL_CLOEXEC));
  for (std::uint32_t side = 0; poller.valid() && side < sim.ipv6Servers.size(); ++side) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = side;
    if (epoll_ctl(poller.get(), EPOLL_CTL_ADD, sim.ipv6Servers[side].get(), &event) != 0) {
      poller.reset();
    }
  }
  if (!poller.valid()) {
    std::fprintf(stderr, "simnet: cannot watch the IPv6 servers' sockets: %s\n",
                 errnoText().c_str());
    return false;
  }
  return true;
}

bool openIpv6Servers(Sim& sim) {
  const std::uint32_t sides = ipv6Sides(sim.table);
  if (sides == 0) {
    return true;
  }
  if (!haveIpv6Loopback() || !reserveDescriptors(sides)) {
    return false;
  }
  sim.ipv6Servers.resize(sides);
  sim.ipv6ServerDrops.assign(sides, 0);
  const std::uint16_t base = sim.options.ipv6ServerPort;
  for (int pick = 0; pick < (base == 0 ? kIpv6PortPicks : 1); ++pick) {
    if (bindRun(sim, base)) {
      return pollIpv6Servers(sim);
    }
    const std::string cause = errnoText();
    for (UniqueFd& fd : sim.ipv6Servers) {
      fd.reset();
    }
    if (base != 0) {
      std::fprintf(stderr, "simnet: cannot set up the IPv6 game servers on [::1]:%u-%u: %s\n",
                   static_cast<unsigned>(base), static_cast<unsigned>(base + sides - 1),
                   cause.c_str());
      return false;
    }
  }
  std::fprintf(stderr, "simnet: found no %u free ports in a row for the IPv6 servers on [::1]\n",
               static_cast<unsigned>(sides));
  return false;
}

}  // namespace simnet
