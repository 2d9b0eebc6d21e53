#include "cache/cache_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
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
  constexpr std::size_t kPiece = std::size_t{64} << 10;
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

// The number of symbolic links followed before the path counts as a loop, as the kernel does.
constexpr int kMaxLinks = 40;

std::string errorText(int error) {
  return std::strerror(error);
}

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file that `path` names once its symbolic links are followed, relative ones from the
// link's own directory. It need not exist: a dangling link names the file the save creates,
// as opening the link to write would.
Result<std::string> finalTarget(const std::string& path) {
  std::string target = path;
  for (int links = 0; links <= kMaxLinks; ++links) {
    struct stat info {};
    if (::lstat(target.c_str(), &info) != 0) {
      return errno == ENOENT ? Result<std::string>::success(target)
                             : Result<std::string>::failure(errorText(errno));
    }
    if (!S_ISLNK(info.st_mode)) {
      return Result<std::string>::success(target);
    }
    std::string link(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
    ssize_t length = 0;
    while ((length = ::readlink(target.c_str(), link.data(), link.size())) >= 0 &&
           static_cast<std::size_t>(length) == link.size()) {
      link.resize(link.size() * 2);  // the link changed since lstat: make room
    }
    if (length < 0) {
      return Result<std::string>::failure(errorText(errno));
    }
    link.resize(static_cast<std::size_t>(length));
    target = link.front() == '/' ? link : directoryOf(target).append("/").append(link);
  }
  return Result<std::string>::failure(errorText(ELOOP));
}

// Temporary files are named "<cache>.tmp.<pid>.<n>" beside the file they replace, and locked
// (flock) by their writer for as long as they have that name. A run killed during the save
// leaves its file behind, unlocked; the next save removes every such name it can lock, and
// never one that a running save holds. O_TMPFILE would leave nothing behind in most cases, but
// linkat cannot replace a name, so it would still need a named step and this clean-up, and not
// every file system has it: one way everywhere is simpler.
bool isTemporaryName(std::string_view name, std::string_view base) {
  if (name.size() <= base.size() + 5 || !name.starts_with(base) ||
      name.substr(base.size(), 5) != ".tmp.") {
    return false;
  }
  std::string_view rest = name.substr(base.size() + 5);
  const std::size_t dot = rest.find('.');
  auto digits = [](std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return dot != std::string_view::npos && digits(rest.substr(0, dot)) &&
         digits(rest.substr(dot + 1));
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the temporary files of `base` in `directory` that no running save holds. Best
// effort: a name that cannot be opened, locked or removed is left for a later save.
void removeStaleTemporaries(const std::string& directory, const std::string& base) {
  std::unique_ptr<DIR, int (*)(DIR*)> entries(::opendir(directory.c_str()), ::closedir);
  if (!entries) {
    return;
  }
  const int at = ::dirfd(entries.get());
  while (const dirent* entry = ::readdir(entries.get())) {
    if (!isTemporaryName(entry->d_name, base)) {
      continue;
    }
    // A file with the bits of a write-only cache opens only for writing.
    UniqueFd file(::openat(at, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) {
      file.reset(::openat(at, entry->d_name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    }
    struct stat locked {};
    struct stat named {};
    // Locked, and still the file under that name: its writer is gone.
    if (file.valid() && ::flock(file.get(), LOCK_EX | LOCK_NB) == 0 &&
        ::fstat(file.get(), &locked) == 0 &&
        ::fstatat(at, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(locked, named)) {
      ::unlinkat(at, entry->d_name, 0);
    }
  }
}

// Creates and locks a new temporary file for `target`, with the bits 0644 as the umask
// reduces them, and names it in `name`; invalid when none can be made.
UniqueFd createTemporary(const std::string& target, std::string& name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = target + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(attempt);
    UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd.valid() && errno == EEXIST) {
      continue;
    }
    if (!fd.valid()) {
      return fd;
    }
    const bool locked = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
    if (!locked && errno != EWOULDBLOCK) {
      // A file system without locks: the file goes unlocked, and no clean-up removes it.
      return fd;
    }
    // Another save's clean-up may have taken the unlocked file in the moment before the lock:
    // then that clean-up removes it, and a fresh name is tried.
    struct stat opened {};
    struct stat named {};
    if (locked && ::fstat(fd.get(), &opened) == 0 && ::lstat(name.c_str(), &named) == 0 &&
        sameFile(opened, named)) {
      return fd;
    }
  }
  return UniqueFd();
}

// Writes the recent entries to `fd`; the error number of the first write that failed, else 0.
int writeEntries(int fd, const ServerTable& lastSeen) {
  int error = 0;
  formatCache(lastSeen, unixSeconds, [&](std::string_view piece) {
    errno = 0;
    if (error == 0 && !writeFully(fd, piece)) {
      error = errno != 0 ? errno : EIO;
    }
  });
  return error;
}

// Makes the new name in `directory` survive a crash. A directory that cannot be opened for
// reading, or a file system that cannot sync one (EINVAL), allows no more.
Status syncDirectory(const std::string& directory) {
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid() && ::fsync(fd.get()) != 0 && errno != EINVAL) {
    return Status::failure("cannot sync its directory: " + errorText(errno));
  }
  return Status::success();
}

enum class Replaced { kDone, kFailed, kRewriteInPlace };

struct Replacement {
  Replaced outcome = Replaced::kDone;
  std::string error;
};

// Writes the entries to a temporary file beside `target` and renames it over `target`, so the
// cache is always either the old file or the whole new one. `old` is the existing file's
// status, or null. When no temporary file can be made or the rename fails (a file bind-mounted
// into a container cannot be renamed over: EBUSY), the caller rewrites the file in place.
Replacement replaceWhole(const std::string& target, const struct stat* old,
                         const ServerTable& lastSeen) {
  std::string temporary;
  const UniqueFd created = createTemporary(target, temporary);
  if (!created.valid()) {
    // Most often a directory that takes no new file, which the rewrite's own error tells.
    return {Replaced::kRewriteInPlace, {}};
  }
  const int fd = created.get();
  int error = 0;
  if (old != nullptr) {
    // The file keeps its bits, and its owner and group where this process may give them (root
    // may); else the new file is this user's. chown first: it clears set-id bits.
    struct stat made {};
    if (::fstat(fd, &made) == 0 && (made.st_uid != old->st_uid || made.st_gid != old->st_gid)) {
      const int given = ::fchown(fd, old->st_uid, old->st_gid);
      static_cast<void>(given);
    }
    if (::fchmod(fd, old->st_mode & 07777) != 0) {
      error = errno;
    }
  }
  if (error == 0) {
    error = writeEntries(fd, lastSeen);
  }
  if (error == 0 && ::fsync(fd) != 0) {
    error = errno;
  }
  if (error != 0) {
    ::unlink(temporary.c_str());
    return {Replaced::kFailed, errorText(error)};
  }
  // The lock is held until the new name is in place, so no clean-up takes the file before.
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const std::string cause = "cannot rename the new file over it: " + errorText(errno);
    ::unlink(temporary.c_str());
    return {Replaced::kRewriteInPlace, cause};
  }
  Status synced = syncDirectory(directoryOf(target));
  return {synced.ok() ? Replaced::kDone : Replaced::kFailed, synced.error};
}

// Truncates and writes `target` itself: not atomic, so only when it cannot be replaced.
Status rewriteInPlace(const std::string& target, bool exists, const ServerTable& lastSeen) {
  // An existing file is opened without O_CREAT, which a sticky directory may refuse for a
  // file of another user.
  const int flags = O_WRONLY | O_TRUNC | O_CLOEXEC | (exists ? 0 : O_CREAT);
  UniqueFd fd(::open(target.c_str(), flags, 0644));
  if (!fd.valid()) {
    return Status::failure(errorText(errno));
  }
  int error = writeEntries(fd.get(), lastSeen);
  if (error == 0 && ::fsync(fd.get()) != 0) {
    error = errno;
  }
  return error == 0 ? Status::success() : Status::failure(errorText(error));
}

}  // namespace

Status saveServerCache(const KnownServers& known, const std::string& path) {
  auto failure = [&](const std::string& cause) {
    return Status::failure("cannot save " + path + ": " + cause);
  };
  Result<std::string> target = finalTarget(path);
  if (!target.ok()) {
    return failure(target.error);
  }
  struct stat old {};
  const bool exists = ::stat(target.value.c_str(), &old) == 0;
  if (!exists && errno != ENOENT) {
    return failure(errorText(errno));
  }
  if (exists) {
    // Only a regular file is the cache: a directory, a device or a pipe in its place is left
    // alone.
    if (!S_ISREG(old.st_mode)) {
      return failure(S_ISDIR(old.st_mode) ? errorText(EISDIR) : "not a regular file");
    }
    // A file this user may not write is left as it is, even though a new file could be
    // renamed over it. Root may write any file, whatever its bits, and so replaces it.
    if (::access(target.value.c_str(), W_OK) != 0) {
      return failure(errorText(errno));
    }
  }

  removeStaleTemporaries(directoryOf(target.value), nameOf(target.value));
  Replacement replaced = replaceWhole(target.value, exists ? &old : nullptr, known.lastSeen);
  if (replaced.outcome == Replaced::kDone) {
    return Status::success();
  }
  if (replaced.outcome == Replaced::kFailed) {
    return failure(replaced.error);
  }
  // A directory that takes no new file, or a file that cannot be renamed over, may still be
  // rewritten.
  Status rewritten = rewriteInPlace(target.value, exists, known.lastSeen);
  if (rewritten.ok()) {
    return Status::success();
  }
  return failure(replaced.error.empty()
                     ? rewritten.error
                     : replaced.error + ", nor rewrite it in place: " + rewritten.error);
}
