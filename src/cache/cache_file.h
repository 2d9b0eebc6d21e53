#ifndef SERVERLIST_CACHE_CACHE_FILE_H_
#define SERVERLIST_CACHE_CACHE_FILE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cache/name_lookups.h"
#include "common/clock.h"
#include "common/endpoint.h"
#include "common/known_servers.h"
#include "common/result.h"
#include "query/run_state.h"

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

inline constexpr std::int64_t kCacheLifetime = 86400;  // seconds

// Whether an entry last seen at `seen` is younger than the cache lifetime at `now`; one whose
// expiry time does not fit in 64 bits counts as expired.
bool isRecent(std::int64_t seen, std::int64_t now);

// Formats the recent entries of `lastSeen` as cache lines, reading `now` once per entry, and
// hands the text to `write` in pieces of about 64 KiB, so a large table is not copied whole.
void formatCache(const ServerTable& lastSeen, const std::function<std::int64_t()>& now,
                 const std::function<void(std::string_view)>& write);

// How much of a cache file is read: a file that someone else wrote, or that grew without
// bound, must not hold the run for long or take its memory. Both are far beyond what a run
// remembers (a few times the largest list), and reading either takes well under a second.
inline constexpr std::uint64_t kMaxCacheLines = 1'000'000;
inline constexpr std::uint64_t kMaxCacheBytes = std::uint64_t{64} << 20;

struct LoadTotals {
  std::uint64_t keptAsWritten = 0;  // lines whose names were not looked up in time
  bool cutShort = false;            // the file went on past kMaxCacheLines or kMaxCacheBytes
  std::uint64_t tooLong = 0;        // lines of kMaxCacheLine bytes or more, skipped
};

// Reads the cache file at `path` (found by locateCacheFile, and only a regular file, opened
// without blocking): each valid line is added to the known servers' `lastSeen` unless its
// address text is there already, and its server handed to the engine, which asks it (both in
// one step of `state`, RunState::remember). Host names are looked up with `lookUp` on a thread of
// their own (NameLookups) and their lines handled as the answers come; a name that the resolver
// could not look up for now (EAI_AGAIN), or that was not looked up by `deadline`, keeps its line in
// the table as written, and one that does not resolve is dropped. A line too long to be one
// (kMaxCacheLine bytes or more with its line feed) is skipped and counted, and the reading goes on.
// Returns at the end of the file or at its bounds, and at the latest at `deadline` once the file is
// read; at once when there is no file; then tells the engine that no more servers come
// (finishRemembered). Every failure is silent.
LoadTotals loadServerCache(RunState& state, Deadline deadline,
                           const std::string& path = kCacheFileName,
                           const LookUpFunction& lookUp = lookUpEndpoint);

// How long a save waits for the lock of the cache's directory before it saves without it.
inline constexpr std::chrono::milliseconds kCacheLockWait{2000};

struct CacheSaveLock {
  std::chrono::milliseconds wait = kCacheLockWait;
  std::string notTaken;  // set by the save: why it went on without the lock; empty when it held it
};

// Writes the recent entries of `known` to the cache file at `path`, replacing it as a whole
// through a new temporary file beside it (created with O_EXCL, never through a link) that is
// renamed over it. Symbolic links are followed only as locateCacheFile allows: the file they
// finally name is replaced, in that file's directory, and a dangling link's target is created;
// a link that may not be followed is left as it is, and so is what it names. Only when the
// rename itself cannot be done, because the file is a mount point (EBUSY, a file bind-mounted
// into a container) or on another file system (EXDEV), is the file rewritten in place, and then
// a failed write leaves whole lines only. A failure, such as "cannot save servercache.dat:
// Permission denied", is returned and printed by nothing here; it leaves the old file as it
// was (but for a failed rewrite in place):
// - an existing file that this user may not write (access W_OK; root may write any) is kept;
// - a directory, device or pipe in the file's place is left alone;
// - a temporary file that cannot be made (a full file system) leaves the old file untouched;
// - a write that fails part way never replaces the old file.
// Temporary files that killed saves left behind are removed first: only this file's, in the
// directory where it is written, and only those of the user running the save.
// A new file has the bits 0644 less the umask; an existing one keeps its bits, and its owner
// when the process may give it.
Status saveServerCache(const KnownServers& known, const std::string& path = kCacheFileName,
                       CacheSaveLock* lock = nullptr);

#endif  // SERVERLIST_CACHE_CACHE_FILE_H_
