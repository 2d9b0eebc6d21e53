#ifndef SERVERLIST_OUTPUT_WRITER_H_
#define SERVERLIST_OUTPUT_WRITER_H_

#include <cstdint>

#include "output/output_queue.h"

// How the writing of the run's output ended.
struct WriteOutcome {
  bool readerGone = false;  // the reader closed its end (EPIPE): not a failure
  int error = 0;            // errno of a failed write for any other reason, else 0
  std::uint64_t bytes = 0;  // written in all
};

// The writer thread's work: writes what `queue` is handed to `fd`, in order and as fast as the
// reader takes it, until the queue is closed and everything is written, or a write fails.
// After a failure it stops the queue, so that nobody waits for it any longer. When the reader
// has gone it also adds one to the eventfd `readerGone` (if given), so that whoever waits on it
// learns that nothing more will be read.
WriteOutcome writeOutput(OutputQueue& queue, int fd, int readerGone = -1);

#endif  // SERVERLIST_OUTPUT_WRITER_H_
