// The paused reader: a thread of the bench that takes the client's stdout late, then slowly.
//
// The client's stdout is a pipe (of the default size, 64 KiB) to a thread of the bench, which
// does not count in the client's figures: wait4 reports the child's own CPU time and peak RSS.
// It starts reading 1 s after the client started, then reads with a token bucket at 20 MB/s,
// as a person scrolling or a script doing work would, and writes what it reads to the run's
// output file, where the reports are counted as for a client writing to the file itself.

#ifndef SERVERLIST_BENCH_SCALE_BENCH_PACED_READER_H_
#define SERVERLIST_BENCH_SCALE_BENCH_PACED_READER_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "common/result.h"
#include "shared/clock.h"

namespace scale_bench {

inline constexpr Nanos kReaderDelay = 1 * kSecond;
inline constexpr double kReaderBytesPerSecond = 20e6;  // 20 MB/s

struct PacedReader {
  std::thread thread;
  std::atomic<bool> stop{false};  // set by the bench: give up even before end of file
  std::atomic<bool> done{false};  // set by the reader when it has finished
  std::uint64_t bytes = 0;        // read and written; valid once `done`
  std::string error;              // valid once `done`

  PacedReader() = default;
  PacedReader(const PacedReader&) = delete;
  PacedReader& operator=(const PacedReader&) = delete;
  ~PacedReader() {
    if (thread.joinable()) {
      stop = true;
      thread.join();
    }
  }
};

// Starts the reader on `pipe`, writing to `file`: it reads from `startAt` on and gives up at
// `giveUpAt`. The thread starts with every signal blocked, so that a signal to the bench runs
// its handler on the main thread.
Status startPacedReader(PacedReader& reader, int pipe, int file, Nanos startAt, Nanos giveUpAt);

// After the client has ended, the reader reaches end of file once it has read what is left
// in the pipe (at most its 64 KiB); this only bounds the wait.
void finishPacedReader(PacedReader& reader, Nanos giveUpAt);

}  // namespace scale_bench

#endif  // SERVERLIST_BENCH_SCALE_BENCH_PACED_READER_H_
