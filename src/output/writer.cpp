/*
 * Drains an OutputQueue into `fd` on the writer thread: each batch that takeOutput hands over is
 * written in full through writePieces, then passed back with returnOutput, until takeOutput
 * reports nothing more. A failed write stops the queue and ends the loop.
 */
#include "output/writer.h"

#include <sys/eventfd.h>
#include <sys/uio.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/write_fully.h"

namespace {

// Writes all of `texts`; 0, or the errno of the first failure.
int writeAll(int fd, std::vector<std::string>& texts, std::vector<iovec>& pieces,
             std::uint64_t& written) {
  // Cleared rather than rebuilt, so the vector's capacity carries over from batch to batch.
  pieces.clear();
  for (std::string& text : texts) {
    pieces.push_back(iovec{text.data(), text.size()});
  }
  return writePieces(fd, pieces, written);
}

}  // namespace

WriteOutcome writeOutput(OutputQueue& queue, int fd, int readerGone) {
  WriteOutcome outcome;
  std::vector<std::string> taken;
  std::vector<iovec> pieces;
  while (takeOutput(queue, taken)) {
    if (const int error = writeAll(fd, taken, pieces, outcome.bytes); error != 0) {
      outcome.readerGone = error == EPIPE;
      // EPIPE counts as the reader leaving, not as an error, so `error` stays 0 for it.
      outcome.error = outcome.readerGone ? 0 : error;
      stopOutput(queue);
      if (outcome.readerGone && readerGone >= 0) {
        // Cannot fail but by overflow, after 2^64 - 1 of them.
        static_cast<void>(::eventfd_write(readerGone, 1));
      }
      return outcome;
    }
    returnOutput(queue, taken);
  }
  return outcome;
}
