#ifndef SERVERLIST_COMMON_WRITE_FULLY_H_
#define SERVERLIST_COMMON_WRITE_FULLY_H_

#include <string_view>

// Writes all of `bytes` to `fd` in as few calls as the descriptor allows, retrying after an
// interruption and waiting while a non-blocking descriptor is full. False at the first error,
// which includes a reader that has gone away (with SIGPIPE ignored).
bool writeFully(int fd, std::string_view bytes);

#endif  // SERVERLIST_COMMON_WRITE_FULLY_H_
