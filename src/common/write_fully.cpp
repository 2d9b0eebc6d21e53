/*
 * Writes byte ranges to a descriptor until every byte has gone or a call fails. writeFully wraps
 * one range as a single piece for writePieces and turns its returned error back into errno.
 * writePieces keeps the index of the first unwritten piece and trims that piece in place after a
 * partial write.
 */
#include "common/write_fully.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

int writePieces(int fd, std::span<iovec> pieces, std::uint64_t& written) {
  std::size_t first = 0;
  while (first < pieces.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(pieces.size() - first, IOV_MAX));
    const ssize_t n = ::writev(fd, pieces.data() + first, count);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Blocks with no timeout until the descriptor takes bytes again, so a full non-blocking
        // descriptor is waited on rather than spun on.
        pollfd writable{fd, POLLOUT, 0};
        ::poll(&writable, 1, -1);
        continue;
      }
      return errno;
    }
    written += static_cast<std::uint64_t>(n);
    auto left = static_cast<std::size_t>(n);
    // Drops every piece the write covered whole; empty pieces go too. Pieces of 5 and 10 bytes
    // with 8 written: the first goes, 3 is left, and the second becomes 7 bytes starting 3 in.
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

bool writeFully(int fd, std::string_view bytes) {
  iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
  std::uint64_t written = 0;
  if (const int error = writePieces(fd, std::span<iovec>(&piece, 1), written); error != 0) {
    errno = error;
    return false;
  }
  return true;
}
