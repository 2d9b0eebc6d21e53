#include "cache/cache_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>
#include <unordered_map>

#include "cache/cache_location.h"
#include "cache/line_reader.h"
#include "common/call_error.h"
#include "common/clock.h"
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

namespace {

// Cache lines in pieces of about 64 KiB, for formatCache and the save: `entries` hands each
// entry to the function it is given, which writes it if it is recent.
template <typename Entries>
void formatLines(const Entries& entries, const std::function<std::int64_t()>& now,
                 const std::function<void(std::string_view)>& write) {
  constexpr std::size_t kPiece = std::size_t{64} << 10;
  std::string piece;
  piece.reserve(kPiece + 256);
  entries([&](std::string_view address, std::int64_t seen) {
    if (!isRecent(seen, now())) {
      return;
    }
    piece.append(address).append(" ").append(std::to_string(seen));
    piece.push_back('\n');
    if (piece.size() >= kPiece) {
      write(piece);
      piece.clear();
    }
  });
  if (!piece.empty()) {
    write(piece);
  }
}

}  // namespace

void formatCache(const ServerTable& lastSeen, const std::function<std::int64_t()>& now,
                 const std::function<void(std::string_view)>& write) {
  formatLines(
      [&](const auto& line) {
        for (std::size_t i = 0; i < lastSeen.size(); ++i) {
          line(lastSeen.address(i), lastSeen.seen(i));
        }
      },
      now, write);
}

namespace {

// Adds a line as it was written, with no server to ask: its name could not be looked up in time.
void keepAsWritten(RunState& state, const CacheLine& entry, LoadTotals& totals) {
  if (state.keepAsWritten(entry.address, entry.seen)) {
    ++totals.keptAsWritten;
  }
}

// The lines whose host names are being looked up, by their address text, with their times.
struct WaitingLines {
  std::unordered_map<std::string, std::int64_t> seen;
  std::vector<NameAnswer> answers;  // reused
};

// Handles the look-ups answered by `until`: a server that resolved is remembered and asked, one
// that the resolver could not look up for now kept as written, one that has no address dropped.
void handleAnswers(RunState& state, NameLookups& lookups, WaitingLines& waiting, Deadline until,
                   LoadTotals& totals) {
  waiting.answers.clear();
  takeNameAnswers(lookups, until, waiting.answers);
  for (NameAnswer& answer : waiting.answers) {
    auto line = waiting.seen.find(answer.text);
    if (line == waiting.seen.end()) {
      continue;
    }
    const CacheLine entry{line->first, line->second};
    if (answer.lookup.endpoint.ok()) {
      state.remember(entry.address, entry.seen, answer.lookup.endpoint.value);
    } else if (answer.lookup.temporaryFailure) {
      keepAsWritten(state, entry, totals);
    } else {
      state.forget(entry.address, entry.seen);
    }
    waiting.seen.erase(line);
  }
}

// The cache file, opened for reading if it is a regular file that may be read: never a link
// that locateCacheFile would not follow, and without blocking on a pipe or a device.
UniqueFd openCacheFile(const CacheLocation& location) {
  UniqueFd file(::openat(location.directory.get(), location.name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return UniqueFd();
  }
  return file;
}

// What the loading of one file works with.
struct Loading {
  RunState& state;
  const LookUpFunction& lookUp;
  LoadTotals& totals;
  NameLookups lookups{};
  WaitingLines waiting{};
};

// One line of the file: a number is remembered at once, a name is looked up beside the reading.
void loadLine(Loading& load, std::string_view line) {
  std::optional<CacheLine> entry = parseCacheLine(line);
  if (!entry) {
    return;
  }
  Result<EndpointText> text = parseEndpointText(entry->address);
  if (!text.ok()) {
    return;
  }
  if (text.value.numeric()) {
    // A number needs no look-up, nor reading again.
    load.state.remember(entry->address, entry->seen, numericEndpoint(text.value));
  } else if (std::string name(entry->address);
             !load.waiting.seen.contains(name) && !load.state.isKnown(entry->address)) {
    // The first line of a text counts, even while its name is being looked up.
    if (!load.lookups.state) {
      load.lookups = startNameLookups(load.lookUp);
    }
    load.waiting.seen.emplace(name, entry->seen);
    askForName(load.lookups, std::move(name));
  }
  if (!load.waiting.seen.empty()) {
    handleAnswers(load.state, load.lookups, load.waiting, Deadline::min(), load.totals);
  }
}

// The look-ups still out may take until the window closes, and no longer. A name that was not
// looked up in time says nothing of the server: its line stays.
void finishLookUps(Loading& load, Deadline deadline) {
  while (!load.waiting.seen.empty() && std::chrono::steady_clock::now() < deadline) {
    handleAnswers(load.state, load.lookups, load.waiting, deadline, load.totals);
  }
  if (load.lookups.state) {
    stopNameLookups(load.lookups);
  }
  for (const auto& [address, seen] : load.waiting.seen) {
    keepAsWritten(load.state, CacheLine{address, seen}, load.totals);
  }
}

struct LineTotals {
  std::uint64_t tooLong = 0;
  bool cutShort = false;
};

// Hands each line of the cache file `fd` to `each`, a carriage return before its line feed
// removed, up to kMaxCacheLines lines and kMaxCacheBytes bytes. A line too long is read past
// and counted, and what follows it is read on.
LineTotals readCacheLines(int fd, const std::function<void(std::string_view)>& each) {
  LineReader reader;
  reader.fd = fd;
  reader.limit = kMaxCacheBytes;
  LineTotals totals;
  std::uint64_t lines = 0;
  std::uint64_t bytes = 0;  // of the lines before this one
  std::string_view line;
  for (NextLine got; (got = nextLine(reader, line)) != NextLine::kEnd;) {
    if (lines == kMaxCacheLines || bytes >= kMaxCacheBytes) {
      totals.cutShort = true;
      break;
    }
    ++lines;
    bytes = reader.consumed;
    if (got == NextLine::kTooLong) {
      ++totals.tooLong;
      continue;
    }
    if (reader.lineFeed && line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    each(line);
  }
  totals.cutShort = totals.cutShort || reader.cut;
  return totals;
}

}  // namespace

LoadTotals loadServerCache(RunState& state, Deadline deadline, const std::string& path,
                           const LookUpFunction& lookUp) {
  LoadTotals totals;
  // However the loading ends, the engine learns that nothing more comes from it.
  struct Finish {
    RunState& state;
    ~Finish() { state.finishRemembered(); }
  } finish{state};
  const Result<CacheLocation> location = locateCacheFile(path);
  const UniqueFd file = location.ok() ? openCacheFile(location.value) : UniqueFd();
  if (!file.valid()) {
    return totals;
  }
  Loading load{state, lookUp, totals};
  const LineTotals read =
      readCacheLines(file.get(), [&load](std::string_view line) { loadLine(load, line); });
  totals.tooLong = read.tooLong;
  totals.cutShort = read.cutShort;
  finishLookUps(load, deadline);
  return totals;
}

namespace {

// Temporary files are named "<cache>.tmp.<pid>.<n>" beside the file they replace, n a random
// number so that nobody can make the names beforehand, and locked (flock) by their writer for
// as long as they have that name. A run killed during the save leaves its file behind,
// unlocked; the next save removes every such name of its user's that it can lock, and never one
// that a running save holds. O_TMPFILE would leave nothing behind in most cases, but linkat
// cannot replace a name, so it would still need a named step and this clean-up, and not every
// file system has it: one way everywhere is simpler.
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

// Removes the temporary files of `base` in `directory` that this user owns and no running save
// holds. Best effort: a name that cannot be opened, locked or removed is left for a later save.
void removeStaleTemporaries(int directory, const std::string& base) {
  UniqueFd listing(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::unique_ptr<DIR, int (*)(DIR*)> entries(
      listing.valid() ? ::fdopendir(listing.get()) : nullptr, ::closedir);
  if (!entries) {
    return;
  }
  listing.release();  // closed with the listing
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
    // This user's, locked, and still the file under that name: its writer is gone.
    if (file.valid() && ::fstat(file.get(), &locked) == 0 && S_ISREG(locked.st_mode) &&
        locked.st_uid == ::geteuid() && ::flock(file.get(), LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(at, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(locked, named)) {
      ::unlinkat(at, entry->d_name, 0);
    }
  }
}

struct Temporary {
  UniqueFd fd;
  std::string name;  // in the cache's directory
  std::string error;
};

// Creates and locks a new temporary file for `base` in `directory`, with the bits 0644 as the
// umask reduces them. O_EXCL with O_NOFOLLOW: never a name that is there already, nor a link.
Temporary createTemporary(int directory, const std::string& base) {
  std::random_device random;
  Temporary made;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::uint64_t number = std::uint64_t{random()} << 32 | random();
    made.name = base + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(number);
    made.fd.reset(::openat(directory, made.name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!made.fd.valid() && errno == EEXIST) {
      continue;
    }
    if (!made.fd.valid()) {
      made.error = "cannot create a temporary file beside it: " + errorText(errno);
      return made;
    }
    const bool locked = ::flock(made.fd.get(), LOCK_EX | LOCK_NB) == 0;
    if (!locked && errno != EWOULDBLOCK) {
      // A file system without locks: the file goes unlocked, and no clean-up removes it.
      return made;
    }
    // Another save's clean-up may have taken the unlocked file in the moment before the lock:
    // then that clean-up removes it, and a fresh name is tried.
    struct stat opened {};
    struct stat named {};
    if (locked && ::fstat(made.fd.get(), &opened) == 0 &&
        ::fstatat(directory, made.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        sameFile(opened, named)) {
      return made;
    }
  }
  made.fd.reset();
  made.error = "cannot create a temporary file beside it: " + errorText(EEXIST);
  return made;
}

struct Written {
  int error = 0;            // of the first write that failed, else 0
  std::uint64_t whole = 0;  // bytes written before it, all of them whole lines
};

// What a save writes: this run's entries, each with the later of its time and the file's, then
// the file's other lines (`fromFile` holds both), in the order the file had them.
struct SaveEntries {
  const ServerTable& run;
  ServerTable fromFile;
};

void formatSave(const SaveEntries& entries, const std::function<std::int64_t()>& now,
                const std::function<void(std::string_view)>& write) {
  const ServerTable& run = entries.run;
  const ServerTable& fromFile = entries.fromFile;
  formatLines(
      [&](const auto& line) {
        for (std::size_t i = 0; i < run.size(); ++i) {
          const std::int64_t* later = fromFile.size() > 0 ? fromFile.find(run.address(i)) : nullptr;
          line(run.address(i), later != nullptr ? *later : run.seen(i));
        }
        for (std::size_t i = 0; i < fromFile.size(); ++i) {
          if (run.find(fromFile.address(i)) == nullptr) {
            line(fromFile.address(i), fromFile.seen(i));
          }
        }
      },
      now, write);
}

// Writes the recent entries to `fd`, as they are at `now`. The pieces end at line ends, so
// whatever was written before a failure is whole lines.
Written writeEntries(int fd, const SaveEntries& entries,
                     const std::function<std::int64_t()>& now = unixSeconds) {
  Written written;
  formatSave(entries, now, [&](std::string_view piece) {
    if (written.error != 0) {
      return;
    }
    errno = 0;
    if (!writeFully(fd, piece)) {
      written.error = errno != 0 ? errno : EIO;
      return;
    }
    written.whole += piece.size();
  });
  return written;
}

// Makes the new name in `directory` survive a crash. A directory that cannot be opened for
// reading, or a file system that cannot sync one (EINVAL), allows no more.
Status syncDirectory(int directory) {
  UniqueFd fd(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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

// Writes the entries to a temporary file beside the cache and renames it over the cache, so the
// cache is always either the old file or the whole new one. `old` is the existing file's status,
// or null. Only a rename that no rename can do (the file is a mount point: EBUSY, or on another
// file system: EXDEV) leaves the caller to rewrite the file in place; any other failure, the
// temporary file that could not be made among them, keeps the old file as it is.
Replacement replaceWhole(const CacheLocation& cache, const struct stat* old,
                         const SaveEntries& entries) {
  const int directory = cache.directory.get();
  const Temporary temporary = createTemporary(directory, cache.name);
  if (!temporary.fd.valid()) {
    return {Replaced::kFailed, temporary.error};
  }
  const int fd = temporary.fd.get();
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
    error = writeEntries(fd, entries).error;
  }
  if (error == 0 && ::fsync(fd) != 0) {
    error = errno;
  }
  if (error != 0) {
    ::unlinkat(directory, temporary.name.c_str(), 0);
    return {Replaced::kFailed, errorText(error)};
  }
  // The lock is held until the new name is in place, so no clean-up takes the file before.
  if (::renameat(directory, temporary.name.c_str(), directory, cache.name.c_str()) != 0) {
    const int cause = errno;
    ::unlinkat(directory, temporary.name.c_str(), 0);
    const std::string text = "cannot rename the new file over it: " + errorText(cause);
    const bool cannotRename = cause == EBUSY || cause == EXDEV;
    return {cannotRename && old != nullptr ? Replaced::kRewriteInPlace : Replaced::kFailed, text};
  }
  Status synced = syncDirectory(directory);
  return {synced.ok() ? Replaced::kDone : Replaced::kFailed, synced.error};
}

// The old text that the new one will cover: its first `size` bytes, or all of it if shorter.
Result<std::string> readCovered(int fd, off_t oldSize, std::uint64_t size) {
  std::string text(std::min<std::uint64_t>(size, static_cast<std::uint64_t>(oldSize)), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return Result<std::string>::failure(n < 0 ? errorText(errno) : "it shrank during the save");
    }
    done += static_cast<std::size_t>(n);
  }
  return Result<std::string>::success(std::move(text));
}

// Puts back what a failed rewrite wrote over, `covered` (the old text's start), and the old size.
void restoreOld(int fd, const std::string& covered, off_t oldSize) {
  const off_t reached = ::lseek(fd, 0, SEEK_CUR);
  const std::size_t back =
      reached < 0 ? covered.size() : std::min(covered.size(), static_cast<std::size_t>(reached));
  std::size_t done = 0;
  while (done < back) {
    const ssize_t n = ::pwrite(fd, covered.data() + done, back - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;  // nothing more can be done about a file that cannot be written
    }
    done += static_cast<std::size_t>(n);
  }
  const int cut = ::ftruncate(fd, oldSize);
  static_cast<void>(cut);
}

// Reserves the room for `size` bytes of the file `fd`, whose size is `oldSize`, so that writing
// them cannot run out of it; a failure leaves the file as it was.
Status reserveRoom(int fd, off_t oldSize, std::uint64_t size) {
  if (size == 0) {
    return Status::success();
  }
  const int error = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
  if (error == 0) {
    return Status::success();
  }
  struct stat now {};
  if (::fstat(fd, &now) == 0 && now.st_size != oldSize) {
    const int cut = ::ftruncate(fd, oldSize);
    static_cast<void>(cut);
  }
  return Status::failure("cannot reserve room for " + std::to_string(size) +
                         " bytes: " + errorText(error));
}

// Rewrites the cache file itself: not atomic, so only when it cannot be replaced. It must still
// be the file `old` describes, reached without a link. The room for the new text is reserved
// first (posix_fallocate), so that a full file system leaves the old text as it is, the file is
// cut to the new size only once the new text is written, and a write that fails even so puts
// back the old text it covered: the file holds the old text or the whole new one. The text is
// made twice, once to measure it, at one time, so that both are the same.
Status rewriteInPlace(const CacheLocation& cache, const struct stat& old,
                      const SaveEntries& entries) {
  // Read as well as written, for the old text that a failed write must put back.
  UniqueFd fd(::openat(cache.directory.get(), cache.name.c_str(),
                       O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    return Status::failure(errorText(errno));
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) {
    return Status::failure(errorText(errno));
  }
  if (!S_ISREG(opened.st_mode) || !sameFile(opened, old)) {
    return Status::failure("it was replaced during the save");
  }
  const std::int64_t at = unixSeconds();
  const auto now = [at] { return at; };
  std::uint64_t size = 0;
  formatSave(entries, now, [&](std::string_view piece) { size += piece.size(); });
  Result<std::string> covered = readCovered(fd.get(), opened.st_size, size);
  if (!covered.ok()) {
    return Status::failure("cannot read it: " + covered.error);
  }
  if (Status reserved = reserveRoom(fd.get(), opened.st_size, size); !reserved.ok()) {
    return reserved;
  }
  int error = writeEntries(fd.get(), entries, now).error;
  if (error == 0 && ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
    error = errno;
  }
  if (error != 0) {
    restoreOld(fd.get(), covered.value, opened.st_size);
    return Status::failure(errorText(error));
  }
  return ::fsync(fd.get()) == 0 ? Status::success() : Status::failure(errorText(errno));
}

// The lock of the cache's directory, held for the whole save: flock on the directory itself,
// opened for reading, which writes nothing there and so can neither be planted nor be left
// behind. Empty, with the reason, when it could not be taken within `wait`.
struct DirectoryLock {
  UniqueFd fd;
  std::string notTaken;
};

DirectoryLock lockDirectory(int directory, std::chrono::milliseconds wait) {
  DirectoryLock lock;
  UniqueFd fd(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    lock.notTaken = "cannot open its directory to lock it: " + errorText(errno);
    return lock;
  }
  const Deadline until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      lock.fd = std::move(fd);
      return lock;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      lock.notTaken = "cannot lock its directory: " + errorText(errno);
      return lock;
    }
    if (std::chrono::steady_clock::now() >= until) {
      lock.notTaken = "another save held it for " +
                      (wait.count() % 1000 == 0 ? std::to_string(wait.count() / 1000) + " s"
                                                : std::to_string(wait.count()) + " ms");
      return lock;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// This run's entries and those of the file as another run may have saved it since it was
// loaded (`file`, read again under the lock): for each address text, the later time. Only what
// the file adds is kept apart (SaveEntries), as it is usually nothing: this run read the same
// lines, and its own times are later. A line is taken from the file as the loader takes one, and
// a name that the loader dropped as one that does not exist comes back only with a later time.
void mergeFile(int file, const KnownServers& known, ServerTable& fromFile) {
  if (file < 0) {
    return;
  }
  readCacheLines(file, [&](std::string_view line) {
    std::optional<CacheLine> entry = parseCacheLine(line);
    if (!entry) {
      return;
    }
    // A line that this run's table holds at the same time or later adds nothing, whatever it
    // is, and needs no more reading: nearly every line, when the file is the one this run read.
    if (const std::int64_t* own = known.lastSeen.find(entry->address);
        own != nullptr && entry->seen <= *own) {
      return;
    }
    if (!parseEndpointText(entry->address).ok()) {
      return;
    }
    const std::int64_t* dropped = known.forgotten.find(entry->address);
    if (dropped != nullptr && entry->seen <= *dropped) {
      return;
    }
    if (std::int64_t* seen = fromFile.find(entry->address); seen == nullptr) {
      fromFile.insert(entry->address, entry->seen);
    } else {
      *seen = std::max(*seen, entry->seen);
    }
  });
}

// Whether the file found at `cache` may be replaced: only a regular file is the cache, and only
// one this user may write. `exists` tells whether there is one, `old` its status.
Status checkOld(const CacheLocation& cache, struct stat& old, bool& exists) {
  exists = ::fstatat(cache.directory.get(), cache.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists) {
    return errno == ENOENT ? Status::success() : Status::failure(errorText(errno));
  }
  // A directory, a device, a pipe or a link that appeared since in its place is left alone.
  if (!S_ISREG(old.st_mode)) {
    return Status::failure(S_ISDIR(old.st_mode) ? errorText(EISDIR) : "not a regular file");
  }
  // A file this user may not write is left as it is, even though a new file could be renamed
  // over it. Root may write any file, whatever its bits, and so replaces it.
  if (::faccessat(cache.directory.get(), cache.name.c_str(), W_OK, 0) != 0) {
    return Status::failure(errorText(errno));
  }
  return Status::success();
}

}  // namespace

Status saveServerCache(const KnownServers& known, const std::string& path, CacheSaveLock* lock) {
  auto failure = [&](const std::string& cause) {
    return Status::failure("cannot save " + path + ": " + cause);
  };
  Result<CacheLocation> located = locateCacheFile(path);
  if (!located.ok()) {
    return failure(located.error);
  }
  const CacheLocation& cache = located.value;
  // Another run saving into the same directory waits for this one, then reads what it wrote.
  const DirectoryLock locked =
      lockDirectory(cache.directory.get(), lock != nullptr ? lock->wait : kCacheLockWait);
  if (lock != nullptr) {
    lock->notTaken = locked.notTaken;
  }
  struct stat old {};
  bool exists = false;
  if (Status usable = checkOld(cache, old, exists); !usable.ok()) {
    return failure(usable.error);
  }
  SaveEntries merged{known.lastSeen, ServerTable(randomHashKey())};
  const UniqueFd current = exists ? openCacheFile(cache) : UniqueFd();
  mergeFile(current.get(), known, merged.fromFile);

  removeStaleTemporaries(cache.directory.get(), cache.name);
  Replacement replaced = replaceWhole(cache, exists ? &old : nullptr, merged);
  if (replaced.outcome == Replaced::kDone) {
    return Status::success();
  }
  if (replaced.outcome == Replaced::kFailed) {
    return failure(replaced.error);
  }
  Status rewritten = rewriteInPlace(cache, old, merged);
  if (rewritten.ok()) {
    return Status::success();
  }
  return failure(replaced.error + ", nor rewrite it in place: " + rewritten.error);
}
