#ifndef SERVERLIST_COMMON_WRITE_FULLY_H_
#define SERVERLIST_COMMON_WRITE_FULLY_H_

#include <sys/uio.h>

#include <cstdint>
#include <span>
#include <string_view>

// The one write loop. Writes all of `pieces` to `fd`, in order, in as few calls as the
// descriptor allows (writev, at most IOV_MAX pieces a call), retrying after an interruption and
// waiting while a non-blocking descriptor is full: standard output may have been left
// non-blocking by whoever opened it. The pieces are advanced past what was written. Returns 0,
// or the errno of the first failure, which includes EPIPE for a reader that has gone away (with
// SIGPIPE ignored); `written` grows by the bytes that went either way.
int writePieces(int fd, std::span<iovec> pieces, std::uint64_t& written);

// The same for one piece; false at the first error, with errno telling it.
bool writeFully(int fd, std::string_view bytes);

#endif  // SERVERLIST_COMMON_WRITE_FULLY_H_
