// The paused reader: a thread of the bench that takes the client's stdout late, then slowly.

#include "scale_bench/paced_reader.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/write_fully.h"
#include "scale_bench/files.h"

namespace scale_bench {
namespace {

// Tokens are capped at this depth, so even after a long stall one read takes at most 64 KiB, which
// is why the buffer below has this size.
constexpr double kReaderBucketBytes = 65536;  // the bucket's depth, and the largest read
// With 4096 bytes needed, and 20e6 bytes refilled per second, an empty bucket waits 4096 / 20e6 s,
// about 205 µs, between reads.
constexpr double kReaderLeastRead = 4096;     // waits for this much before it reads
constexpr Nanos kReaderPollSlice = 100 * kMillisecond;

// Sleeps until `at`, waking to look at `stop`; false when it was set.
bool sleepUntil(Nanos at, const std::atomic<bool>& stop) {
  // Naps are at most 100 ms, so a set `stop` is seen within that. The nap count only bounds the
  // loop.
  for (int naps = 0; naps < 1'000'000; ++naps) {
    if (stop) {
      return false;
    }
    Nanos left = at - monotonicNow();
    if (left <= 0) {
      return true;
    }
    // Capping the nap at the 100 ms slice also keeps tv_nsec below one second, as nanosleep
    // requires.
    timespec nap{0, static_cast<long>(std::min(left, kReaderPollSlice))};
    nanosleep(&nap, nullptr);
  }
  return !stop;
}

// Runs on the reader thread. Every return sets `done`, which finishPacedReader waits for before it
// joins.
void readPaced(PacedReader& reader, int pipe, int file, Nanos startAt, Nanos giveUpAt) {
  if (!sleepUntil(startAt, reader.stop)) {
    reader.done = true;
    return;
  }
  std::vector<char> buffer(static_cast<std::size_t>(kReaderBucketBytes));
  // The bucket starts empty, so the first read comes only once 4096 bytes of tokens have built up
  // after startAt.
  double tokens = 0;
  Nanos refilledAt = monotonicNow();
  for (std::uint64_t rounds = 0; rounds < 100'000'000 && !reader.stop; ++rounds) {
    Nanos now = monotonicNow();
    if (now >= giveUpAt) {
      reader.error = "the paused reader gave up before the client closed its stdout";
      break;
    }
    // Refills by elapsed time. For example, 10 ms adds 200,000 bytes at 20 MB/s, which the cap
    // cuts to 65536.
    tokens = std::min(kReaderBucketBytes, tokens + kReaderBytesPerSecond *
                                                       static_cast<double>(now - refilledAt) /
                                                       static_cast<double>(kSecond));
    refilledAt = now;
    if (tokens < kReaderLeastRead) {
      auto wait = static_cast<Nanos>((kReaderLeastRead - tokens) / kReaderBytesPerSecond *
                                     static_cast<double>(kSecond));
      // After the sleep, the loop goes round again, so `stop` and giveUpAt are checked before any
      // read.
      sleepUntil(now + wait, reader.stop);
      continue;
    }
    pollfd readable{pipe, POLLIN, 0};
    // The timeout keeps `stop` and the deadline checked even while the client writes nothing.
    int ready = poll(&readable, 1, static_cast<int>(kReaderPollSlice / kMillisecond));
    if (ready < 0 && errno != EINTR) {
      reader.error = "poll on the client's stdout: " + errnoText();
      break;
    }
    if (ready <= 0) {
      continue;
    }
    // Reads at most the whole tokens, which lie between 4096 and 65536 here, so the read never
    // overruns the buffer.
    ssize_t n = ::read(pipe, buffer.data(), static_cast<std::size_t>(tokens));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      reader.error = "read from the client's stdout: " + errnoText();
      break;
    }
    if (n == 0) {
      break;  // the client has closed its stdout
    }
    if (!writeFully(file, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
      reader.error = "the paused reader cannot write the output file: " + errnoText();
      break;
    }
    tokens -= static_cast<double>(n);
    reader.bytes += static_cast<std::uint64_t>(n);
  }
  reader.done = true;
}

}  // namespace

Status startPacedReader(PacedReader& reader, int pipe, int file, Nanos startAt, Nanos giveUpAt) {
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  // A new thread inherits the creator's signal mask, so blocking everything around the thread's
  // creation starts the reader fully masked. The old mask is put back whether or not the thread
  // started.
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  Status started = Status::success();
  try {
    reader.thread = std::thread(readPaced, std::ref(reader), pipe, file, startAt, giveUpAt);
  } catch (const std::system_error& error) {
    started = Status::failure(std::string("cannot start the paused reader: ") + error.what());
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return started;
}

void finishPacedReader(PacedReader& reader, Nanos giveUpAt) {
  if (!reader.thread.joinable()) {
    return;
  }
  // Polls every 1 ms for the reader to finish on its own. If it is still running at giveUpAt,
  // `stop` makes it quit within one poll slice.
  for (int naps = 0; naps < 1'000'000 && !reader.done && monotonicNow() < giveUpAt; ++naps) {
    timespec nap{0, static_cast<long>(kMillisecond)};
    nanosleep(&nap, nullptr);
  }
  reader.stop = true;
  reader.thread.join();
}

}  // namespace scale_bench
