// The kernel's counters: a client socket's queue and drops, and the machine's receive-queue drops.

#ifndef SERVERLIST_BENCH_SCALE_BENCH_KERNEL_COUNTERS_H_
#define SERVERLIST_BENCH_SCALE_BENCH_KERNEL_COUNTERS_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace scale_bench {

// The client's sockets, found through its descriptors, then followed in /proc/net/udp{6}.
struct SocketWatch {
  std::vector<std::uint64_t> inodes;
  int table = -1;  // index into kUdpTables where the socket was last found
  bool seen = false;
  std::uint64_t peakQueue = 0;
  std::uint64_t drops = 0;  // at the last sample
  std::string buffer;       // reused between samples
};

// Takes one sample of the client's sockets into `watch`: their receive queues (the peak of the
// sum is kept) and their drop counters, added up.
void sampleSocket(pid_t pid, SocketWatch& watch);

// Udp RcvbufErrors plus Udp6RcvbufErrors: every receive-queue drop on the machine.
std::uint64_t rcvbufErrors();

}  // namespace scale_bench

#endif  // SERVERLIST_BENCH_SCALE_BENCH_KERNEL_COUNTERS_H_
