// The clients' standard error on a pseudo-terminal, and the figures they print there.
//
// serverlist prints its run summary, with its own count of replies lost to a full queue, only
// when standard error is a terminal. The bench holds both ends: the master is drained whenever
// the sampling loop wakes, so the client never blocks on it, and the slave stays open until the
// client has ended, so the last line is not lost to a hang-up.

#ifndef SERVERLIST_BENCH_SCALE_BENCH_TERMINAL_H_
#define SERVERLIST_BENCH_SCALE_BENCH_TERMINAL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"

namespace scale_bench {

struct Terminal {
  UniqueFd master;  // non-blocking
  UniqueFd slave;
};

Result<Terminal> openTerminal();

// Reads what is there without waiting; beyond the cap the bytes are read and dropped.
void drainTerminal(int master, std::string& text);

// After the client has ended: what it wrote last may still be on its way through the terminal's
// buffers, so drain until the terminal has been quiet for a moment.
void drainTerminalToEnd(int master, std::string& text);

// The client's own count of replies the kernel dropped for a full queue, from the last line
// of its standard error; none when that line does not carry it.
std::optional<std::uint64_t> clientDropCount(std::string_view text);

// The baseline's own peak of its receive queue in bytes, read with SO_MEMINFO before each
// recvmmsg and printed on its standard error; none when it printed none.
std::optional<std::uint64_t> baselinePeakQueueBytes(std::string_view text);

}  // namespace scale_bench

#endif  // SERVERLIST_BENCH_SCALE_BENCH_TERMINAL_H_
