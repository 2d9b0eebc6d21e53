#ifndef SERVERLIST_CACHE_CACHE_FILE_H_
#define SERVERLIST_CACHE_CACHE_FILE_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/known_servers.h"
#include "common/result.h"
#include "protocol/udp_socket.h"

// The servers seen in the last 24 hours, one "address seconds" line each, in the working
// directory.
inline constexpr const char* kCacheFileName = "servercache.dat";

struct CacheLine {
  std::string_view address;
  std::int64_t seen = 0;
};

// Parses one line (line feed and carriage return already removed): exactly two non-empty fields
// split at single spaces, the second a signed 64-bit decimal with an optional sign.
std::optional<CacheLine> parseCacheLine(std::string_view line);

// Whether an entry last seen at `seen` is younger than the cache lifetime at `now`; one whose
// expiry time does not fit in 64 bits counts as expired.
bool isRecent(std::int64_t seen, std::int64_t now);

// Formats the recent entries of `lastSeen` as cache lines, reading `now` once per entry, and
// hands the text to `write` in pieces of about 64 KiB, so a large table is not copied whole.
void formatCache(const ServerTable& lastSeen, const std::function<std::int64_t()>& now,
                 const std::function<void(std::string_view)>& write);

struct LoadTotals {
  std::uint64_t remembered = 0;  // entries added to the table
};

// Reads the cache file at `path` and adds each valid line whose address is not yet known. Until
// `deadline` it also sends each added server a status request, unless this run has sent that
// server one already, and pauses after each request to spread them out. Returns at the end of
// the file, at once when there is no file; every failure is silent.
LoadTotals loadServerCache(KnownServers& known, const UdpSocket& socket, Deadline deadline,
                           const std::string& path = kCacheFileName);

// Writes the recent entries of `known` to the cache file at `path`, replacing it as a whole
// through a temporary file beside it and renamed over it. A symbolic link is followed: the file
// it finally names is replaced, in that file's directory, and a dangling link's target is
// created. When the rename fails (a bind-mounted file), the file is rewritten in place instead.
// A failure, such as "cannot save servercache.dat: Permission denied", is returned and printed
// by nothing here; it leaves the old file as it was (but for a failed rewrite in place):
// - an existing file that this user may not write (access W_OK; root may write any) is kept;
// - a directory, device or pipe in the file's place is left alone;
// - a write that fails part way never replaces the old file.
// A new file has the bits 0644 less the umask; an existing one keeps its bits, and its owner
// when the process may give it.
Status saveServerCache(const KnownServers& known, const std::string& path = kCacheFileName);

#endif  // SERVERLIST_CACHE_CACHE_FILE_H_
