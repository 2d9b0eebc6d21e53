#include "output/writer.h"

#include <limits.h>
#include <poll.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace {

// Writes all of `texts` with as few calls as the descriptor allows; 0, or the errno of the
// first failure.
int writeAll(int fd, std::vector<std::string>& texts, std::uint64_t& written) {
  std::vector<iovec> pieces;
  pieces.reserve(texts.size());
  for (std::string& text : texts) {
    pieces.push_back(iovec{text.data(), text.size()});
  }
  std::size_t first = 0;
  while (first < pieces.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(pieces.size() - first, IOV_MAX));
    ssize_t n = ::writev(fd, pieces.data() + first, count);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Standard output may have been left non-blocking by whoever opened it.
        pollfd writable{fd, POLLOUT, 0};
        ::poll(&writable, 1, -1);
        continue;
      }
      return errno;
    }
    written += static_cast<std::uint64_t>(n);
    auto left = static_cast<std::size_t>(n);
    while (first < pieces.size() && left >= pieces[first].iov_len) {
      left -= pieces[first].iov_len;
      ++first;
    }
    if (left > 0) {
      pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
      pieces[first].iov_len -= left;
    }
  }
  return 0;
}

}  // namespace

WriteOutcome writeOutput(OutputQueue& queue, int fd) {
  WriteOutcome outcome;
  std::vector<std::string> taken;
  while (takeOutput(queue, taken)) {
    if (int error = writeAll(fd, taken, outcome.bytes); error != 0) {
      outcome.readerGone = error == EPIPE;
      outcome.error = outcome.readerGone ? 0 : error;
      stopOutput(queue);
      return outcome;
    }
    returnOutput(queue, taken);
  }
  return outcome;
}
