#include "cache/cache_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <thread>

#include "cache/line_reader.h"
#include "common/clock.h"
#include "common/constants.h"
#include "common/endpoint.h"
#include "common/unique_fd.h"
#include "common/write_fully.h"

std::optional<CacheLine> parseCacheLine(std::string_view line) {
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view address = line.substr(0, space);
  std::string_view time = line.substr(space + 1);
  if (address.empty() || time.empty() || time.find(' ') != std::string_view::npos) {
    return std::nullopt;
  }
  // A sign, then digits only: from_chars alone would take "-" but not "+", and stop early.
  std::string_view digits = time;
  if (digits.front() == '+' || digits.front() == '-') {
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view number = time.front() == '+' ? digits : time;
  std::int64_t seen = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), seen);
  if (error != std::errc() || end != number.data() + number.size()) {
    return std::nullopt;
  }
  return CacheLine{address, seen};
}

bool isRecent(std::int64_t seen, std::int64_t now) {
  std::int64_t expires = 0;
  if (__builtin_add_overflow(seen, kCacheLifetime, &expires)) {
    return false;
  }
  return expires > now;
}

void formatCache(const ServerTable& lastSeen, const std::function<std::int64_t()>& now,
                 const std::function<void(std::string_view)>& write) {
  constexpr std::size_t kPiece = 64 * 1024;
  std::string piece;
  piece.reserve(kPiece + 256);
  for (std::size_t i = 0; i < lastSeen.size(); ++i) {
    if (!isRecent(lastSeen.seen(i), now())) {
      continue;
    }
    piece.append(lastSeen.address(i)).append(" ").append(std::to_string(lastSeen.seen(i)));
    piece.push_back('\n');
    if (piece.size() >= kPiece) {
      write(piece);
      piece.clear();
    }
  }
  if (!piece.empty()) {
    write(piece);
  }
}

LoadTotals loadServerCache(KnownServers& known, const UdpSocket& socket, Deadline deadline,
                           const std::string& path) {
  LoadTotals totals;
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    return totals;
  }
  LineReader reader;
  reader.fd = file.get();
  std::string_view line;
  while (nextLine(reader, line) == NextLine::kLine) {
    if (reader.lineFeed && line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    std::optional<CacheLine> entry = parseCacheLine(line);
    if (!entry) {
      continue;
    }
    // The resolver may take long for a name: not under the lock.
    Result<Endpoint> server = resolveEndpoint(entry->address);
    if (!server.ok()) {
      continue;
    }
    // Past the window no reply would be read: the rest of the file is only remembered, so
    // that the save keeps it.
    const bool inWindow = std::chrono::steady_clock::now() < deadline;
    bool sent = false;
    {
      std::lock_guard<std::mutex> lock(known.mutex);
      if (!known.lastSeen.insert(entry->address, entry->seen)) {
        continue;
      }
      ++totals.remembered;
      // One request per server in a run, whoever sent it and whatever text named it.
      std::optional<std::uint64_t> key = ServerRuns::keyOf(server.value);
      if (inWindow && key && known.runs.request(*key, wallNanoseconds())) {
        sendStatusQuery(socket, server.value);
        sent = true;
      }
    }
    if (sent) {
      std::this_thread::sleep_for(kQueryPacing);
    }
  }
  return totals;
}

namespace {

// Creates a new file beside `path` that no other run can be using, with the bits 0644 as the
// umask reduces them.
UniqueFd createTemporary(const std::string& path, std::string& name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(attempt);
    UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.valid() || errno != EEXIST) {
      return fd;
    }
  }
  return UniqueFd();
}

// Writes the recent entries to `fd`; false when any write fails.
bool writeEntries(int fd, const ServerTable& lastSeen) {
  bool written = true;
  formatCache(lastSeen, unixSeconds,
              [&](std::string_view piece) { written = written && writeFully(fd, piece); });
  return written;
}

// Writes the entries to a temporary file and renames it over `path`, so the cache is always
// either the old file or the whole new one. False when no temporary file could be created.
bool replaceWhole(const std::string& path, const ServerTable& lastSeen) {
  std::string temporary;
  UniqueFd fd = createTemporary(path, temporary);
  if (!fd.valid()) {
    return false;
  }
  // An existing cache keeps its permission bits; a new one has 0644 less the umask.
  bool written = true;
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    written = ::fchmod(fd.get(), old.st_mode & 07777) == 0;
  }
  written = written && writeEntries(fd.get(), lastSeen) && ::fsync(fd.get()) == 0;
  written = ::close(fd.release()) == 0 && written;
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
  }
  return true;
}

void rewriteInPlace(const std::string& path, const ServerTable& lastSeen) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.valid()) {
    writeEntries(fd.get(), lastSeen);
  }
}

}  // namespace

Status saveServerCache(const KnownServers& known, const std::string& path) {
  if (!replaceWhole(path, known.lastSeen)) {
    // A directory that takes no new file may still let the old one be rewritten.
    rewriteInPlace(path, known.lastSeen);
  }
  return Status::success();
}
