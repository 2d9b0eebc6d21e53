// scale_bench: runs the real serverlist and the baseline client against simnet with thousands of
// servers and prints, for each, how many replies it printed and lost and what it spent in CPU
// time, memory and receive queue. The baseline does the same protocol work as cheaply as the
// machine allows, so the gap between the two rows is serverlist's own cost.
//
// Each run gets a fresh simnet (pinned to CPU 1 at real-time priority, so that the servers keep
// their schedule) and a fresh client pinned to CPU 0. While the client runs, its socket's
// receive queue and drop counter are read from /proc every 2 ms. The client's standard error is
// a pseudo-terminal, so that serverlist prints its run summary there and the bench can show its
// own count of replies lost to a full queue beside the kernel's.
//
// A run happens under a condition, to measure what users have as well as what root gets:
// - as root or unprivileged: the client drops to the user nobody before exec, so its receive
//   queue is capped by net.core.rmem_max;
// - at the machine's net.core.rmem_max or at another one (212,992 bytes, the usual limit), which
//   the bench sets for the run and puts back afterwards, also when it fails or is interrupted;
// - standard output to a file, or a pipe to a paused reader: a thread of the bench that starts
//   reading 1 s after the client and then reads at 20 MB/s, writing what it reads to the file.
// --matrix runs every scenario under three of them, so one run gives the whole table.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"
#include "common/write_fully.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Time and descriptors

using Nanos = std::int64_t;  // CLOCK_MONOTONIC
constexpr Nanos kMillisecond = 1'000'000;
constexpr Nanos kSecond = 1'000'000'000;

constexpr Nanos kSampleEvery = 2 * kMillisecond;
constexpr Nanos kReadyTimeout = 20 * kSecond;   // simnet builds its tables before the ready line
constexpr Nanos kClientTimeout = 60 * kSecond;  // a client reads for 5 s; this only catches a hang
constexpr Nanos kSimStopTimeout = 10 * kSecond;
constexpr int kSimCpu = 1;
constexpr int kClientCpu = 0;
constexpr int kSimPriority = 50;

Nanos monotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return Nanos{now.tv_sec} * kSecond + now.tv_nsec;
}

timespec timeUntil(Nanos at) {
  Nanos left = std::max<Nanos>(at - monotonicNow(), 0);
  return timespec{static_cast<time_t>(left / kSecond), static_cast<long>(left % kSecond)};
}

// Enough for a client's whole output in 64 KiB reads; a guard against a file that keeps growing.
constexpr int kMaxReads = 1 << 16;

std::string errnoText(int error = errno) {
  return std::strerror(error);
}

UniqueFd openForWriting(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}

// Reads a whole (small) file into `out`; false when it cannot be opened.
bool readFile(const std::string& path, std::string& out) {
  out.clear();
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    return false;
  }
  constexpr std::size_t kMaxBytes = std::size_t{16} << 20;
  char chunk[65536];
  for (int reads = 0; out.size() < kMaxBytes && reads < kMaxReads; ++reads) {
    ssize_t n = ::read(file.get(), chunk, sizeof chunk);
    if (n > 0) {
      out.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return true;
}

// Counts the occurrences of `pattern` in a file without holding the file in memory: a forked
// child starts with its parent's resident pages, so a large bench would inflate the clients'
// peak RSS. `prefix` is put before the file's first byte (a line feed counts a line start).
std::uint64_t countInFile(const std::string& path, std::string_view pattern,
                          std::string_view prefix) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    return 0;
  }
  std::uint64_t count = 0;
  std::string text(prefix);
  char chunk[65536];
  for (int reads = 0; reads < kMaxReads; ++reads) {
    ssize_t n = ::read(file.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    text.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t at = text.find(pattern); at != std::string::npos;
         at = text.find(pattern, at + pattern.size())) {
      ++count;
    }
    // Keep a tail too short to hold a match, for one that straddles two chunks.
    std::size_t keep = std::min(text.size(), pattern.size() - 1);
    text.erase(0, text.size() - keep);
  }
  return count;
}

std::optional<std::uint64_t> parseUnsigned(std::string_view text, int base = 10) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::vector<std::string_view> splitWords(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < line.size()) {
    std::size_t start = line.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) {
      break;
    }
    std::size_t end = std::min(line.find_first_of(" \t", start), line.size());
    words.push_back(line.substr(start, end - start));
    at = end;
  }
  return words;
}

// Calls `visit` with each line of `text`, without its line feed.
template <typename Visit>
void forEachLine(std::string_view text, Visit visit) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    visit(text.substr(0, end));
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
}

// ---------------------------------------------------------------------------------------------
// Privileges: who an unprivileged client runs as

struct Credentials {
  uid_t uid = 65534;
  gid_t gid = 65534;
  std::string name = "uid/gid 65534";
};

// Looked up before fork, since getpwnam may not be called between fork and exec. A system
// without the user (or with a nobody that is root) gets the traditional 65534.
Credentials lookUpNobody() {
  Credentials nobody;
  if (const passwd* entry = getpwnam("nobody"); entry != nullptr && entry->pw_uid != 0) {
    nobody.uid = entry->pw_uid;
    nobody.gid = entry->pw_gid;
    nobody.name = "nobody (uid " + std::to_string(entry->pw_uid) + ", gid " +
                  std::to_string(entry->pw_gid) + ")";
  }
  return nobody;
}

// ---------------------------------------------------------------------------------------------
// What the bench undoes on every way out: net.core.rmem_max, and the directory of the run
//
// The setting is machine-wide and shared with everything else on the machine, so it is changed
// only around each run that asks for it, and put back after the run, on an early return, an
// exception, exit(), and a signal that ends the bench. Only SIGKILL can leave it changed. A
// signal also removes the directory of the run in progress (unless --keep), whose output can
// be tens of MB; the run's children end with the bench by themselves (PR_SET_PDEATHSIG).

constexpr const char* kRmemMaxPath = "/proc/sys/net/core/rmem_max";
constexpr std::uint64_t kUsualRmemMax = 212992;  // what Debian and most distributions ship

// The bench's one piece of process-wide state: a signal handler reaches nothing else. The
// machine's value is read just before each run changes it (others may change it between runs
// on a shared machine); `changed` is set before a new value is written and cleared only after
// the old value is back, so a signal in between at worst writes the old value once more, and
// `original` is only written while `changed` is clear.
struct ExitUndo {
  char original[32] = {};  // the machine's rmem_max as text, with its line feed
  std::size_t originalLength = 0;
  volatile sig_atomic_t changed = 0;
  char runDirectory[64] = {};  // set while a run that is not kept is in progress
  volatile sig_atomic_t runDirectorySet = 0;
};
ExitUndo exitUndo;

std::optional<std::uint64_t> readRmemMax() {
  std::string text;
  if (!readFile(kRmemMaxPath, text)) {
    return std::nullopt;
  }
  text.erase(std::min(text.find('\n'), text.size()));
  return parseUnsigned(text);
}

Status captureRmemMax() {
  std::optional<std::uint64_t> value = readRmemMax();
  if (!value) {
    return Status::failure(std::string("cannot read ") + kRmemMaxPath + ": " + errnoText());
  }
  std::string text = std::to_string(*value) + "\n";
  std::memcpy(exitUndo.original, text.data(), text.size());
  exitUndo.originalLength = text.size();
  return Status::success();
}

// Async-signal-safe: open, write and close only, and errno is left as it was.
bool putBackRmemMax() {
  if (exitUndo.changed == 0) {
    return true;
  }
  const int savedErrno = errno;
  bool done = false;
  int fd = ::open(kRmemMaxPath, O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t n = ::write(fd, exitUndo.original, exitUndo.originalLength);
    done = n == static_cast<ssize_t>(exitUndo.originalLength);
    ::close(fd);
  }
  if (done) {
    exitUndo.changed = 0;
  }
  errno = savedErrno;
  return done;
}

void putBackRmemMaxAtExit() {
  putBackRmemMax();
}

// Async-signal-safe: open, getdents64, unlinkat, lseek, rmdir and close only (opendir and
// std::filesystem allocate). A run directory holds plain files only.
void removeRunDirectoryNow() {
  if (exitUndo.runDirectorySet == 0) {
    return;
  }
  const int savedErrno = errno;
  int directory = ::open(exitUndo.runDirectory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    // Removing entries while listing may hide some from the listing: list again until a pass
    // removes nothing.
    alignas(8) char entries[4096];
    for (int passes = 0; passes < 8; ++passes) {
      bool removed = false;
      for (int reads = 0; reads < 256; ++reads) {
        long n = syscall(SYS_getdents64, directory, entries, sizeof entries);
        if (n <= 0) {
          break;
        }
        for (long at = 0; at < n;) {
          // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
          unsigned short length = 0;
          std::memcpy(&length, entries + at + 16, sizeof length);
          const char* name = entries + at + 19;
          bool dots = name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
          if (!dots && unlinkat(directory, name, 0) == 0) {
            removed = true;
          }
          at += length > 0 ? length : n;
        }
      }
      if (!removed || lseek(directory, 0, SEEK_SET) != 0) {
        break;
      }
    }
    ::close(directory);
  }
  rmdir(exitUndo.runDirectory);
  errno = savedErrno;
}

// While it lives, a signal that ends the bench also removes the run's directory.
struct RunDirectoryMark {
  explicit RunDirectoryMark(const std::string& path) {
    if (path.size() < sizeof exitUndo.runDirectory) {
      std::memcpy(exitUndo.runDirectory, path.c_str(), path.size() + 1);
      exitUndo.runDirectorySet = 1;
    }
  }
  RunDirectoryMark(const RunDirectoryMark&) = delete;
  RunDirectoryMark& operator=(const RunDirectoryMark&) = delete;
  ~RunDirectoryMark() { exitUndo.runDirectorySet = 0; }
};

// Puts the machine's value back and removes the run in progress, then dies of the same
// signal, so that whoever started the bench sees how it ended. The signal is blocked while its
// handler runs: raise() takes effect on return, with the default action.
void onEndingSignal(int signal) {
  putBackRmemMax();
  removeRunDirectoryNow();
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  raise(signal);
}

// Signals that end the bench by default and can be caught, including those of a fault and of
// abort() (which std::terminate calls for an exception that nothing catches).
constexpr int kEndingSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGPIPE, SIGALRM,
                                  SIGUSR1, SIGUSR2, SIGABRT, SIGSEGV,   SIGBUS,  SIGFPE,
                                  SIGILL,  SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};

Status installExitUndo() {
  struct sigaction action {};
  action.sa_handler = onEndingSignal;
  sigfillset(&action.sa_mask);  // one handler at a time
  for (int signal : kEndingSignals) {
    if (sigaction(signal, &action, nullptr) != 0) {
      return Status::failure("sigaction " + std::string(strsignal(signal)) + ": " + errnoText());
    }
  }
  if (std::atexit(putBackRmemMaxAtExit) != 0) {
    return Status::failure("atexit: cannot register the put-back of net.core.rmem_max");
  }
  return Status::success();
}

// Holds net.core.rmem_max at a run's value while it lives; `putBack` reports a failure, the
// destructor covers the early ways out.
struct RmemMaxScope {
  bool engaged = false;
  std::uint64_t value = 0;  // what this run set

  RmemMaxScope() = default;
  RmemMaxScope(const RmemMaxScope&) = delete;
  RmemMaxScope& operator=(const RmemMaxScope&) = delete;
  ~RmemMaxScope() {
    if (engaged) {
      putBackRmemMax();
    }
  }

  Status set(std::uint64_t wanted) {
    value = wanted;
    if (exitUndo.changed != 0) {
      return Status::failure("net.core.rmem_max still holds an earlier run's value");
    }
    if (Status captured = captureRmemMax(); !captured.ok()) {
      return captured;
    }
    exitUndo.changed = 1;  // from here on every way out writes the old value back
    engaged = true;
    UniqueFd file(::open(kRmemMaxPath, O_WRONLY | O_CLOEXEC));
    std::string text = std::to_string(value) + "\n";
    if (!file.valid() || !writeFully(file.get(), text)) {
      Status failed = Status::failure("cannot set net.core.rmem_max to " + std::to_string(value) +
                                      ": " + errnoText());
      putBackRmemMax();
      return failed;
    }
    file.reset();
    if (readRmemMax() != value) {
      return Status::failure("net.core.rmem_max did not take the value " + std::to_string(value));
    }
    return Status::success();
  }

  // Set when another process changed the setting while the run held it: its figures were
  // taken at an unknown limit.
  std::optional<std::string> changedByOthers() const {
    std::optional<std::uint64_t> now = readRmemMax();
    if (now == value) {
      return std::nullopt;
    }
    return "net.core.rmem_max was changed during the run by another process (found " +
           (now ? std::to_string(*now) : std::string("?")) + ", set " + std::to_string(value) + ")";
  }

  Status putBack() {
    engaged = false;
    if (!putBackRmemMax()) {
      return Status::failure(std::string("cannot put net.core.rmem_max back to ") +
                             std::string(exitUndo.original, exitUndo.originalLength - 1) + ": " +
                             errnoText());
    }
    return Status::success();
  }
};

// ---------------------------------------------------------------------------------------------
// Scenarios and options

struct Scenario {
  std::string name;
  std::uint32_t servers = 0;
  std::vector<std::string> simArgs;  // besides the master, lifetime and summary
  std::string about;
};

std::vector<Scenario> allScenarios() {
  return {
      {"S1",
       5000,
       {"--servers", "5000", "--latency", "5-150", "--seed", "1"},
       "5,000 servers, list in 1400-byte datagrams, latency 5-150 ms"},
      {"S2",
       50000,
       {"--servers", "50000", "--latency", "5-150", "--seed", "1"},
       "50,000 servers, list in 1400-byte datagrams, latency 5-150 ms"},
      {"S3",
       20000,
       {"--servers", "20000", "--latency", "0-0", "--seed", "1"},
       "20,000 servers, no latency: every reply in one burst"},
      {"S4",
       5000,
       {"--servers", "5000", "--large-first", "4000", "--latency", "0-0", "--seed", "1"},
       "5,000 servers, first 4,000 in one large list datagram, no latency"},
      {"R1",
       5000,
       {"--servers", "5000", "--latency", "20-300", "--seed", "1"},
       "5,000 servers, list in 1400-byte datagrams, latency 20-300 ms, as on the internet"},
  };
}

// serverlist's output modes: the report, --json and --brief. The baseline has one output.
enum class Mode { kReport, kJson, kBrief };

constexpr Mode kAllModes[] = {Mode::kReport, Mode::kJson, Mode::kBrief};

// The option that selects the mode; none for the default report.
const char* modeFlag(Mode mode) {
  switch (mode) {
    case Mode::kJson:
      return "--json";
    case Mode::kBrief:
      return "--brief";
    default:
      return "";
  }
}

std::optional<Mode> parseMode(std::string_view text) {
  if (text == "report") {
    return Mode::kReport;
  }
  if (text == "json") {
    return Mode::kJson;
  }
  if (text == "brief") {
    return Mode::kBrief;
  }
  return std::nullopt;
}

// What the client runs with: who it is, the machine's receive-queue limit, where its stdout goes,
// and the output modes serverlist is run in, each a row of its own.
struct Condition {
  std::string name;  // as the tables show it
  bool unprivileged = false;
  std::optional<std::uint64_t> rmemMax;  // set for the run; none: the machine's
  bool pausedReader = false;             // stdout is a pipe to the paused reader, not a file
  std::vector<Mode> modes{Mode::kReport};
};

// The condition's name with the mode's option, as the tables show a serverlist row.
std::string conditionWithMode(const Condition& condition, Mode mode) {
  return mode == Mode::kReport ? condition.name : condition.name + ", " + modeFlag(mode);
}

Condition makeCondition(bool unprivileged, std::optional<std::uint64_t> rmemMax,
                        bool pausedReader) {
  Condition condition{"", unprivileged, rmemMax, pausedReader};
  bool root = geteuid() == 0;
  condition.name = !root ? "own user" : unprivileged ? "nobody" : "root";
  if (rmemMax) {
    condition.name += ", rmem_max " + std::to_string(*rmemMax);
  }
  condition.name += pausedReader ? ", paused reader" : ", file";
  return condition;
}

// The conditions of --matrix: what root gets, and what an unprivileged user at the usual limit
// gets with a file and with a reader that does not keep up at first. What --json and --brief
// cost beside the report is measured where nothing else limits the client: as root, to a file.
std::vector<Condition> matrixConditions() {
  std::vector<Condition> conditions{makeCondition(false, std::nullopt, false),
                                    makeCondition(true, kUsualRmemMax, false),
                                    makeCondition(true, kUsualRmemMax, true)};
  conditions[0].modes.assign(std::begin(kAllModes), std::end(kAllModes));
  return conditions;
}

struct Binaries {
  std::string serverlist = SERVERLIST_BINARY;
  std::string simnet = SIMNET_BINARY;
  std::string baseline = BASELINE_BINARY;
};

struct Settings {
  std::vector<Scenario> scenarios;
  std::vector<Condition> conditions;
  int rounds = 3;
  bool keep = false;
  Credentials nobody;
  Binaries binaries;
};

constexpr std::uint64_t kLeastRmemMax = 4096;
constexpr std::uint64_t kMostRmemMax = 0x7FFFFFFF;

constexpr const char* kUsage =
    "usage: scale_bench [--scenario S1|S2|S3|S4|R1|all] [--rounds N] [--smoke] [--keep]\n"
    "                   [--matrix | [--unprivileged] [--usual-limit | --rmem-max BYTES]\n"
    "                   [--paused-reader]] [--mode report|json|brief | --modes]\n"
    "                   [--serverlist PATH] [--simnet PATH] [--baseline PATH]\n"
    "  --scenario S      run one scenario (default all)\n"
    "  --rounds N        runs of each client per scenario and condition, 1..100 (default 3);\n"
    "                    medians are shown\n"
    "  --smoke           S1, one round\n"
    "  --unprivileged    run the clients as the user nobody (uid/gid 65534 where there is no\n"
    "                    such user), so their receive queue is capped by net.core.rmem_max\n"
    "  --rmem-max BYTES  as root, set net.core.rmem_max to BYTES (4096..2147483647) for each\n"
    "                    run and put the machine's value back after it, also when the bench\n"
    "                    fails or is ended by a signal (all but SIGKILL)\n"
    "  --usual-limit     the same as --rmem-max 212992, the limit most distributions ship\n"
    "  --paused-reader   the clients' stdout is a pipe to a reader in the bench that starts\n"
    "                    1 s after the client and then reads 20 MB/s (default: stdout to a file)\n"
    "  --matrix          every scenario under three conditions: root, stdout to a file; nobody\n"
    "                    at the usual limit, a file; nobody at the usual limit, the paused\n"
    "                    reader. Needs root; ends with one markdown table of all of them.\n"
    "                    The first condition also runs serverlist with --json and --brief\n"
    "  --mode M          serverlist's output: report (the default), json (--json) or brief\n"
    "                    (--brief), under every condition; the baseline is the same in all\n"
    "  --modes           serverlist in all three modes under every condition, side by side,\n"
    "                    with the CPU of --json and --brief as a ratio to the report's\n"
    "  --keep            keep each run's directory (outputs, simnet summary) and print its path\n"
    "The clients' stderr is a pseudo-terminal; serverlist's own drop count is read from the\n"
    "summary it prints there (column cl_drops, '-' when it printed none).\n";

// Returns the settings, or nothing after printing why (`exitCode` tells how to leave).
std::optional<Settings> parseArguments(int argc, char** argv, int& exitCode) {
  Settings settings;
  std::string scenario = "all";
  bool smoke = false;
  bool matrix = false;
  bool singleCondition = false;  // one of the flags that make up a condition was given
  bool unprivileged = false;
  bool pausedReader = false;
  std::optional<std::uint64_t> rmemMax;
  std::optional<std::vector<Mode>> modes;  // none: each condition's own
  exitCode = 2;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "scale_bench: %s needs a value\n%s", argv[i], kUsage);
        return std::nullopt;
      }
      return std::string(argv[++i]);
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      exitCode = 0;
      return std::nullopt;
    } else if (arg == "--smoke") {
      smoke = true;
    } else if (arg == "--unprivileged") {
      unprivileged = true;
      singleCondition = true;
    } else if (arg == "--usual-limit") {
      rmemMax = kUsualRmemMax;
      singleCondition = true;
    } else if (arg == "--paused-reader") {
      pausedReader = true;
      singleCondition = true;
    } else if (arg == "--matrix") {
      matrix = true;
    } else if (arg == "--keep") {
      settings.keep = true;
    } else if (arg == "--modes") {
      if (modes) {
        std::fprintf(stderr, "scale_bench: give --mode or --modes once\n%s", kUsage);
        return std::nullopt;
      }
      modes.emplace(std::begin(kAllModes), std::end(kAllModes));
    } else if (arg == "--scenario" || arg == "--rounds" || arg == "--rmem-max" ||
               arg == "--serverlist" || arg == "--simnet" || arg == "--baseline" ||
               arg == "--mode") {
      std::optional<std::string> text = value();
      if (!text) {
        return std::nullopt;
      }
      if (arg == "--scenario") {
        scenario = *text;
      } else if (arg == "--mode") {
        std::optional<Mode> mode = parseMode(*text);
        if (!mode) {
          std::fprintf(stderr, "scale_bench: --mode wants report, json or brief, not '%s'\n",
                       text->c_str());
          return std::nullopt;
        }
        if (modes) {
          std::fprintf(stderr, "scale_bench: give --mode or --modes once\n%s", kUsage);
          return std::nullopt;
        }
        modes.emplace(1, *mode);
      } else if (arg == "--rounds") {
        std::optional<std::uint64_t> rounds = parseUnsigned(*text);
        if (!rounds || *rounds < 1 || *rounds > 100) {
          std::fprintf(stderr, "scale_bench: --rounds wants 1..100, not '%s'\n", text->c_str());
          return std::nullopt;
        }
        settings.rounds = static_cast<int>(*rounds);
      } else if (arg == "--rmem-max") {
        std::optional<std::uint64_t> bytes = parseUnsigned(*text);
        if (!bytes || *bytes < kLeastRmemMax || *bytes > kMostRmemMax) {
          std::fprintf(stderr, "scale_bench: --rmem-max wants %llu..%llu bytes, not '%s'\n",
                       static_cast<unsigned long long>(kLeastRmemMax),
                       static_cast<unsigned long long>(kMostRmemMax), text->c_str());
          return std::nullopt;
        }
        rmemMax = *bytes;
        singleCondition = true;
      } else if (arg == "--serverlist") {
        settings.binaries.serverlist = *text;
      } else if (arg == "--simnet") {
        settings.binaries.simnet = *text;
      } else {
        settings.binaries.baseline = *text;
      }
    } else {
      std::fprintf(stderr, "scale_bench: unknown argument '%s'\n%s", argv[i], kUsage);
      return std::nullopt;
    }
  }
  if (matrix && singleCondition) {
    std::fprintf(stderr,
                 "scale_bench: --matrix sets the conditions itself; leave out --unprivileged, "
                 "--rmem-max, --usual-limit and --paused-reader\n%s",
                 kUsage);
    return std::nullopt;
  }
  settings.conditions =
      matrix ? matrixConditions() : std::vector{makeCondition(unprivileged, rmemMax, pausedReader)};
  if (modes) {
    for (Condition& condition : settings.conditions) {
      condition.modes = *modes;
    }
  }
  for (const Condition& condition : settings.conditions) {
    if (condition.rmemMax && geteuid() != 0) {
      std::fprintf(stderr, "scale_bench: setting net.core.rmem_max (%s) needs root\n",
                   matrix ? "--matrix" : "--rmem-max, --usual-limit");
      return std::nullopt;
    }
  }
  if (smoke) {
    scenario = "S1";
    settings.rounds = 1;
  }
  for (Scenario& candidate : allScenarios()) {
    if (scenario == "all" || scenario == candidate.name) {
      settings.scenarios.push_back(std::move(candidate));
    }
  }
  if (settings.scenarios.empty()) {
    std::fprintf(stderr, "scale_bench: unknown scenario '%s'\n%s", scenario.c_str(), kUsage);
    return std::nullopt;
  }
  return settings;
}

// ---------------------------------------------------------------------------------------------
// Child processes

struct Launch {
  std::vector<std::string> argv;
  std::string directory;  // empty: the bench's own
  int in = -1;
  int out = -1;
  int err = -1;
  int cpu = -1;
  int fifoPriority = 0;               // 0: normal scheduling
  std::optional<Credentials> dropTo;  // the user to become before exec; none: stay as we are
  pid_t parent = -1;                  // set by startChild
};

// What the child tells the parent through a close-on-exec pipe before exec; an empty pipe means
// exec succeeded with every setting applied.
enum ChildStep : int {
  kStepAffinity = 1,  // not fatal
  kStepScheduler,     // not fatal
  kStepDirectory,
  kStepRedirect,
  kStepCredentials,
  kStepStillRoot,
  kStepParentGone,
  kStepExec,
};

struct ChildReport {
  int step = 0;
  int error = 0;
};

const char* stepText(int step) {
  switch (step) {
    case kStepAffinity:
      return "cannot pin to its CPU";
    case kStepScheduler:
      return "real-time priority refused";
    case kStepDirectory:
      return "cannot enter its directory";
    case kStepRedirect:
      return "cannot redirect its output";
    case kStepCredentials:
      return "cannot drop its privileges (setgroups, setgid, setuid)";
    case kStepStillRoot:
      return "could become root again after dropping its privileges";
    case kStepParentGone:
      return "cannot be tied to the bench's lifetime";
    default:
      return "cannot be executed";
  }
}

// Between fork and exec: only async-signal-safe calls.
void reportStep(int pipe, int step) {
  ChildReport report{step, errno};
  if (::write(pipe, &report, sizeof report) < 0) {
    // Nothing else can be done about it here.
  }
}

[[noreturn]] void runChild(const Launch& launch, char* const* argv, int pipe) {
  if (launch.cpu >= 0) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(launch.cpu, &cpus);
    if (sched_setaffinity(0, sizeof cpus, &cpus) != 0) {
      reportStep(pipe, kStepAffinity);
    }
  }
  if (launch.fifoPriority > 0) {
    sched_param param{};
    param.sched_priority = launch.fifoPriority;
    if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) {
      reportStep(pipe, kStepScheduler);
    }
  }
  if (!launch.directory.empty() && chdir(launch.directory.c_str()) != 0) {
    reportStep(pipe, kStepDirectory);
    _exit(127);
  }
  const int targets[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
  const int sources[] = {launch.in, launch.out, launch.err};
  for (int i = 0; i < 3; ++i) {
    if (sources[i] >= 0 && dup2(sources[i], targets[i]) < 0) {
      reportStep(pipe, kStepRedirect);
      _exit(127);
    }
  }
  if (launch.dropTo) {
    // Supplementary groups first and the user last: each step needs the privilege that the
    // next one gives up.
    if (setgroups(0, nullptr) != 0 || setgid(launch.dropTo->gid) != 0 ||
        setuid(launch.dropTo->uid) != 0) {
      reportStep(pipe, kStepCredentials);
      _exit(127);
    }
    if (setuid(0) == 0 || geteuid() == 0 || getegid() == 0) {
      errno = EPERM;
      reportStep(pipe, kStepStillRoot);
      _exit(127);
    }
  }
  // Ends with the bench, however the bench ends (SIGKILL too); set after the change of
  // credentials, which clears it. A bench already gone by now has a new parent.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != launch.parent) {
    reportStep(pipe, kStepParentGone);
    _exit(127);
  }
  execv(argv[0], argv);
  reportStep(pipe, kStepExec);
  _exit(127);
}

struct Started {
  pid_t pid = -1;
  std::string error;               // set when it did not start
  std::vector<std::string> notes;  // settings that could not be applied
};

Started startChild(Launch launch) {
  Started started;
  launch.parent = getpid();
  std::vector<char*> argv;
  for (const std::string& arg : launch.argv) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    started.error = "pipe: " + errnoText();
    return started;
  }
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  pid_t pid = fork();
  if (pid < 0) {
    started.error = "fork: " + errnoText();
    return started;
  }
  if (pid == 0) {
    runChild(launch, argv.data(), writeEnd.get());
  }
  writeEnd.reset();
  // Bounded: the child writes a few reports at most, then exec or _exit closes the pipe.
  for (int reads = 0; reads < 16; ++reads) {
    ChildReport report;
    ssize_t n = ::read(readEnd.get(), &report, sizeof report);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n != static_cast<ssize_t>(sizeof report)) {
      break;
    }
    std::string text =
        launch.argv[0] + ": " + stepText(report.step) + " (" + errnoText(report.error) + ")";
    if (report.step >= kStepDirectory) {
      started.error = text;
    } else {
      started.notes.push_back(text);
    }
  }
  if (!started.error.empty()) {
    waitpid(pid, nullptr, 0);
    return started;
  }
  started.pid = pid;
  return started;
}

// Waits for `pid` until `deadline`, then kills it. True when it ended by itself.
bool reapBefore(pid_t pid, Nanos deadline, int& status, rusage& usage) {
  for (int polls = 0; polls < 1'000'000; ++polls) {
    pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid || (done < 0 && errno != EINTR)) {
      return done == pid;
    }
    if (monotonicNow() >= deadline) {
      break;
    }
    timespec pause{0, static_cast<long>(kMillisecond)};
    nanosleep(&pause, nullptr);
  }
  kill(pid, SIGKILL);
  for (int waits = 0; waits < 100 && wait4(pid, &status, 0, &usage) < 0 && errno == EINTR;
       ++waits) {
  }
  return false;
}

// A pidfd becomes readable when the process exits, so the sampling loop wakes at once.
UniqueFd openPidfd(pid_t pid) {
  return UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) {
    return "exit status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return std::string("killed by signal ") + strsignal(WTERMSIG(status));
  }
  return "ended oddly";
}

// Reads simnet's ready line from `fd` and returns its master address, or nothing.
std::optional<std::string> readReadyLine(int fd, Nanos deadline, std::string& line) {
  line.clear();
  for (int reads = 0; reads < 10'000 && line.find('\n') == std::string::npos; ++reads) {
    pollfd readable{fd, POLLIN, 0};
    timespec timeout = timeUntil(deadline);
    int ready = ppoll(&readable, 1, &timeout, nullptr);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      return std::nullopt;
    }
    char chunk[256];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) {
      return std::nullopt;
    }
    line.append(chunk, static_cast<std::size_t>(n));
  }
  line.erase(std::min(line.find('\n'), line.size()));
  constexpr std::string_view kKey = "master=";
  std::size_t at = line.find(kKey);
  if (!line.starts_with("ready ") || at == std::string::npos) {
    return std::nullopt;
  }
  std::size_t start = at + kKey.size();
  return line.substr(start, line.find(' ', start) - start);
}

// ---------------------------------------------------------------------------------------------
// Kernel counters

// The client's socket, found through its descriptors, then followed in /proc/net/udp{6}.
struct SocketWatch {
  std::vector<std::uint64_t> inodes;
  int table = -1;  // index into kUdpTables where the socket was last found
  bool seen = false;
  std::uint64_t peakQueue = 0;
  std::uint64_t drops = 0;  // at the last sample
  std::string buffer;       // reused between samples
};

constexpr const char* kUdpTables[] = {"/proc/net/udp6", "/proc/net/udp"};

std::vector<std::uint64_t> socketInodes(pid_t pid) {
  std::vector<std::uint64_t> inodes;
  std::string directory = "/proc/" + std::to_string(pid) + "/fd";
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) {
    return inodes;
  }
  constexpr std::string_view kPrefix = "socket:[";
  for (dirent* entry = readdir(listing); entry != nullptr; entry = readdir(listing)) {
    char target[64] = {};
    std::string path = directory + "/" + entry->d_name;
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    std::string_view link(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (link.starts_with(kPrefix) && link.ends_with("]")) {
      link = link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1);
      if (std::optional<std::uint64_t> inode = parseUnsigned(link)) {
        inodes.push_back(*inode);
      }
    }
  }
  closedir(listing);
  return inodes;
}

// Looks for one of the inodes in a /proc/net/udp-style table; columns: sl, local, remote, st,
// tx_queue:rx_queue (hex), tr:when, retrnsmt, uid, timeout, inode, ref, pointer, drops.
bool findInTable(const char* table, SocketWatch& watch) {
  if (!readFile(table, watch.buffer)) {
    return false;
  }
  bool found = false;
  forEachLine(watch.buffer, [&](std::string_view line) {
    std::vector<std::string_view> words = splitWords(line);
    if (found || words.size() < 13) {
      return;
    }
    std::optional<std::uint64_t> inode = parseUnsigned(words[9]);
    if (!inode ||
        std::find(watch.inodes.begin(), watch.inodes.end(), *inode) == watch.inodes.end()) {
      return;
    }
    std::string_view queues = words[4];
    std::size_t colon = queues.find(':');
    std::optional<std::uint64_t> rx = colon == std::string_view::npos
                                          ? std::nullopt
                                          : parseUnsigned(queues.substr(colon + 1), 16);
    std::optional<std::uint64_t> drops = parseUnsigned(words.back());
    if (rx && drops) {
      found = true;
      watch.peakQueue = std::max(watch.peakQueue, *rx);
      watch.drops = *drops;
    }
  });
  return found;
}

void sampleSocket(pid_t pid, SocketWatch& watch) {
  if (watch.table >= 0 && findInTable(kUdpTables[watch.table], watch)) {
    return;
  }
  // Not known yet, or gone from its table (the client may have replaced it): look again.
  watch.table = -1;
  watch.inodes = socketInodes(pid);
  if (watch.inodes.empty()) {
    return;
  }
  for (int table = 0; table < static_cast<int>(std::size(kUdpTables)); ++table) {
    if (findInTable(kUdpTables[table], watch)) {
      watch.table = table;
      watch.seen = true;
      return;
    }
  }
}

// Udp RcvbufErrors plus Udp6RcvbufErrors: every receive-queue drop on the machine.
std::uint64_t rcvbufErrors() {
  std::uint64_t total = 0;
  std::string text;
  if (readFile("/proc/net/snmp", text)) {
    std::vector<std::string_view> names;
    forEachLine(text, [&](std::string_view line) {
      if (!line.starts_with("Udp: ")) {
        return;
      }
      std::vector<std::string_view> words = splitWords(line);
      if (names.empty()) {
        names = std::move(words);
        return;
      }
      for (std::size_t i = 1; i < words.size() && i < names.size(); ++i) {
        if (names[i] == "RcvbufErrors") {
          total += parseUnsigned(words[i]).value_or(0);
        }
      }
    });
  }
  std::string text6;
  if (readFile("/proc/net/snmp6", text6)) {
    forEachLine(text6, [&](std::string_view line) {
      std::vector<std::string_view> words = splitWords(line);
      if (words.size() == 2 && words[0] == "Udp6RcvbufErrors") {
        total += parseUnsigned(words[1]).value_or(0);
      }
    });
  }
  return total;
}

std::map<std::string, std::uint64_t> readSummary(const std::string& path) {
  std::map<std::string, std::uint64_t> values;
  std::string text;
  if (readFile(path, text)) {
    forEachLine(text, [&](std::string_view line) {
      std::size_t equals = line.find('=');
      if (equals == std::string_view::npos) {
        return;
      }
      if (std::optional<std::uint64_t> value = parseUnsigned(line.substr(equals + 1))) {
        values[std::string(line.substr(0, equals))] = *value;
      }
    });
  }
  return values;
}

// ---------------------------------------------------------------------------------------------
// The client's standard error on a pseudo-terminal
//
// serverlist prints its run summary, with its own count of replies lost to a full queue, only
// when standard error is a terminal. The bench holds both ends: the master is drained whenever
// the sampling loop wakes, so the client never blocks on it, and the slave stays open until the
// client has ended, so the last line is not lost to a hang-up.

constexpr std::size_t kMostTerminalBytes = std::size_t{1} << 20;

struct Terminal {
  UniqueFd master;  // non-blocking
  UniqueFd slave;
};

Result<Terminal> openTerminal() {
  Terminal terminal;
  terminal.master.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!terminal.master.valid()) {
    return Result<Terminal>::failure("posix_openpt: " + errnoText());
  }
  char name[128];
  if (grantpt(terminal.master.get()) != 0 || unlockpt(terminal.master.get()) != 0 ||
      ptsname_r(terminal.master.get(), name, sizeof name) != 0) {
    return Result<Terminal>::failure("cannot unlock the pseudo-terminal: " + errnoText());
  }
  terminal.slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!terminal.slave.valid()) {
    return Result<Terminal>::failure(std::string("open ") + name + ": " + errnoText());
  }
  // The bytes as the client wrote them: no line feed turned into CR LF on the way.
  termios modes{};
  if (tcgetattr(terminal.slave.get(), &modes) == 0) {
    modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tcsetattr(terminal.slave.get(), TCSANOW, &modes);
  }
  int flags = fcntl(terminal.master.get(), F_GETFL);
  if (flags < 0 || fcntl(terminal.master.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return Result<Terminal>::failure("cannot make the pseudo-terminal non-blocking: " +
                                     errnoText());
  }
  return Result<Terminal>::success(std::move(terminal));
}

// Reads what is there without waiting; beyond the cap the bytes are read and dropped.
void drainTerminal(int master, std::string& text) {
  char chunk[4096];
  for (int reads = 0; reads < kMaxReads; ++reads) {
    ssize_t n = ::read(master, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    std::size_t room = kMostTerminalBytes - std::min(text.size(), kMostTerminalBytes);
    text.append(chunk, std::min(room, static_cast<std::size_t>(n)));
  }
}

// After the client has ended: what it wrote last may still be on its way through the terminal's
// buffers, so drain until the terminal has been quiet for a moment.
void drainTerminalToEnd(int master, std::string& text) {
  constexpr int kQuietMs = 30;
  for (int polls = 0; polls < 100; ++polls) {
    pollfd readable{master, POLLIN, 0};
    int ready = poll(&readable, 1, kQuietMs);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0 || (readable.revents & POLLIN) == 0) {
      return;
    }
    drainTerminal(master, text);
  }
}

// The client's own count of replies the kernel dropped for a full queue, from the last line
// of its standard error; none when that line does not carry it.
std::optional<std::uint64_t> clientDropCount(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  std::size_t start = text.find_last_of('\n');
  std::string lastLine(text.substr(start == std::string_view::npos ? 0 : start + 1));
  static const std::regex kDrops("([0-9]+) repl(y|ies) lost to a full queue");
  std::smatch match;
  if (!std::regex_search(lastLine, match, kDrops)) {
    return std::nullopt;
  }
  return parseUnsigned(match.str(1));
}

// ---------------------------------------------------------------------------------------------
// The paused reader
//
// The client's stdout is a pipe (of the default size, 64 KiB) to a thread of the bench, which
// does not count in the client's figures: wait4 reports the child's own CPU time and peak RSS.
// It starts reading 1 s after the client started, then reads with a token bucket at 20 MB/s,
// as a person scrolling or a script doing work would, and writes what it reads to the run's
// output file, where the reports are counted as for a client writing to the file itself.

constexpr Nanos kReaderDelay = 1 * kSecond;
constexpr double kReaderBytesPerSecond = 20e6;  // 20 MB/s
constexpr double kReaderBucketBytes = 65536;    // the bucket's depth, and the largest read
constexpr double kReaderLeastRead = 4096;       // waits for this much before it reads
constexpr Nanos kReaderPollSlice = 100 * kMillisecond;

struct PacedReader {
  std::thread thread;
  std::atomic<bool> stop{false};  // set by the bench: give up even before end of file
  std::atomic<bool> done{false};  // set by the reader when it has finished
  std::uint64_t bytes = 0;        // read and written; valid once `done`
  std::string error;              // valid once `done`

  PacedReader() = default;
  PacedReader(const PacedReader&) = delete;
  PacedReader& operator=(const PacedReader&) = delete;
  ~PacedReader() {
    if (thread.joinable()) {
      stop = true;
      thread.join();
    }
  }
};

// Sleeps until `at`, waking to look at `stop`; false when it was set.
bool sleepUntil(Nanos at, const std::atomic<bool>& stop) {
  for (int naps = 0; naps < 1'000'000; ++naps) {
    if (stop) {
      return false;
    }
    Nanos left = at - monotonicNow();
    if (left <= 0) {
      return true;
    }
    timespec nap{0, static_cast<long>(std::min(left, kReaderPollSlice))};
    nanosleep(&nap, nullptr);
  }
  return !stop;
}

void readPaced(PacedReader& reader, int pipe, int file, Nanos startAt, Nanos giveUpAt) {
  if (!sleepUntil(startAt, reader.stop)) {
    reader.done = true;
    return;
  }
  std::vector<char> buffer(static_cast<std::size_t>(kReaderBucketBytes));
  double tokens = 0;
  Nanos refilledAt = monotonicNow();
  for (std::uint64_t rounds = 0; rounds < 100'000'000 && !reader.stop; ++rounds) {
    Nanos now = monotonicNow();
    if (now >= giveUpAt) {
      reader.error = "the paused reader gave up before the client closed its stdout";
      break;
    }
    tokens = std::min(kReaderBucketBytes, tokens + kReaderBytesPerSecond *
                                                       static_cast<double>(now - refilledAt) /
                                                       static_cast<double>(kSecond));
    refilledAt = now;
    if (tokens < kReaderLeastRead) {
      auto wait = static_cast<Nanos>((kReaderLeastRead - tokens) / kReaderBytesPerSecond *
                                     static_cast<double>(kSecond));
      sleepUntil(now + wait, reader.stop);
      continue;
    }
    pollfd readable{pipe, POLLIN, 0};
    int ready = poll(&readable, 1, static_cast<int>(kReaderPollSlice / kMillisecond));
    if (ready < 0 && errno != EINTR) {
      reader.error = "poll on the client's stdout: " + errnoText();
      break;
    }
    if (ready <= 0) {
      continue;
    }
    ssize_t n = ::read(pipe, buffer.data(), static_cast<std::size_t>(tokens));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      reader.error = "read from the client's stdout: " + errnoText();
      break;
    }
    if (n == 0) {
      break;  // the client has closed its stdout
    }
    if (!writeFully(file, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
      reader.error = "the paused reader cannot write the output file: " + errnoText();
      break;
    }
    tokens -= static_cast<double>(n);
    reader.bytes += static_cast<std::uint64_t>(n);
  }
  reader.done = true;
}

// The thread starts with every signal blocked, so that a signal to the bench runs its handler
// on the main thread.
Status startPacedReader(PacedReader& reader, int pipe, int file, Nanos startAt, Nanos giveUpAt) {
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  Status started = Status::success();
  try {
    reader.thread = std::thread(readPaced, std::ref(reader), pipe, file, startAt, giveUpAt);
  } catch (const std::system_error& error) {
    started = Status::failure(std::string("cannot start the paused reader: ") + error.what());
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return started;
}

// After the client has ended, the reader reaches end of file once it has read what is left
// in the pipe (at most its 64 KiB); this only bounds the wait.
void finishPacedReader(PacedReader& reader, Nanos giveUpAt) {
  if (!reader.thread.joinable()) {
    return;
  }
  for (int naps = 0; naps < 1'000'000 && !reader.done && monotonicNow() < giveUpAt; ++naps) {
    timespec nap{0, static_cast<long>(kMillisecond)};
    nanosleep(&nap, nullptr);
  }
  reader.stop = true;
  reader.thread.join();
}

// ---------------------------------------------------------------------------------------------
// One run

enum class Client { kServerList, kBaseline };

const char* clientName(Client client) {
  return client == Client::kServerList ? "serverlist" : "baseline";
}

// A client as the notes and the per-scenario table name it: serverlist with its mode's option.
std::string runLabel(Client client, Mode mode) {
  std::string label = clientName(client);
  if (client == Client::kServerList && mode != Mode::kReport) {
    label = label + " " + modeFlag(mode);
  }
  return label;
}

enum Field : std::size_t {
  kServers,
  kQueried,
  kInWindow,
  kPrinted,
  kLoss,
  kDrops,
  kClientDrops,  // serverlist's own count, from its summary line
  kPeakQueueMiB,
  kCpuSeconds,
  kRssMB,
  kWallSeconds,
  kSimDrops,
  kMaxLateMs,
  kP99LateMs,
  kSnmpDrops,
  kOwnPeakQueueMiB,  // the baseline's own SO_MEMINFO reading
  kFieldCount,
};
using Figures = std::array<double, kFieldCount>;

struct RunResult {
  bool ran = false;
  std::string error;  // why it could not run
  Figures figures{};
  std::vector<std::string> notes;
};

constexpr double kMiB = 1024.0 * 1024.0;

// Removes a run directory and what the run left in it (no subdirectories are made).
void removeRunDirectory(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// The brief table's rows in a run's output: one line per server after a heading line. A row
// cannot span lines, since the table shows every control character as '?', and serverlist
// writes nothing else to stdout in this mode, so the count is exact: every line feed, less the
// heading's when the first line is the heading.
std::uint64_t countBriefRows(const std::string& path) {
  std::uint64_t lines = countInFile(path, "\n", "");
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  char start[512];
  ssize_t n = file.valid() ? ::read(file.get(), start, sizeof start) : -1;
  std::string_view first(start, n > 0 ? static_cast<std::size_t>(n) : 0);
  first = first.substr(0, first.find('\n'));
  std::size_t text = first.find_first_not_of(' ');  // the ping column is right-aligned
  bool heading = text != std::string_view::npos && first.substr(text).starts_with("PING  PLAYERS");
  return heading && lines > 0 ? lines - 1 : lines;
}

// The reports a client printed, counted exactly in each output's own form:
// - a report holds one "sv_hostname: " line (every simulated server sends the key), and the
//   baseline writes each reply as it came, from its "\xFF\xFF\xFF\xFFstatusResponse" header;
// - --json writes each reply as one line that begins {"address": and its summary line has no
//   address; inside a string every quote and line feed is escaped, so a line feed followed by
//   {"address": begins a reply's object and nothing else;
// - --brief: see countBriefRows.
std::uint64_t countPrinted(const std::string& path, Client client, Mode mode) {
  if (client == Client::kBaseline) {
    return countInFile(path, "\xFF\xFF\xFF\xFFstatusResponse", "");
  }
  switch (mode) {
    case Mode::kJson:
      return countInFile(path, "\n{\"address\":", "\n");
    case Mode::kBrief:
      return countBriefRows(path);
    default:
      return countInFile(path, "\nsv_hostname: ", "\n");
  }
}

RunResult runOnce(const Settings& settings, const Condition& condition, const Scenario& scenario,
                  Client client, Mode mode) {
  RunResult result;
  const std::string label = runLabel(client, mode);
  char pattern[] = "/tmp/scale_bench.XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    result.error = std::string("mkdtemp: ") + errnoText();
    return result;
  }
  const std::string directory = pattern;
  std::optional<RunDirectoryMark> mark;
  if (!settings.keep) {
    mark.emplace(directory);
  }
  // The client writes its cache file in its working directory: an unprivileged one gets the
  // directory as its own (mkdtemp made it 0700).
  std::optional<Credentials> dropTo;
  if (condition.unprivileged && geteuid() == 0) {
    dropTo = settings.nobody;
    if (chown(directory.c_str(), dropTo->uid, dropTo->gid) != 0) {
      result.error = "chown " + directory + ": " + errnoText();
      return result;
    }
  }
  const std::string summaryPath = directory + "/sim.summary";
  UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  UniqueFd simErr = openForWriting(directory + "/sim.stderr");
  UniqueFd clientOut = openForWriting(directory + "/stdout");
  int simPipe[2];
  if (!devNull.valid() || !simErr.valid() || !clientOut.valid() || pipe2(simPipe, O_CLOEXEC) != 0) {
    result.error = "cannot set up " + directory + ": " + errnoText();
    return result;
  }
  UniqueFd simOutRead(simPipe[0]);
  UniqueFd simOutWrite(simPipe[1]);
  // The paused reader's pipe; both ends close-on-exec, the client gets its end through dup2.
  UniqueFd readerEnd;
  UniqueFd clientOutPipe;
  if (condition.pausedReader) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      result.error = "pipe for the paused reader: " + errnoText();
      return result;
    }
    readerEnd.reset(fds[0]);
    clientOutPipe.reset(fds[1]);
  }
  // Without a terminal the client's stderr goes to a file, and its own drop count is missing.
  Result<Terminal> terminal = openTerminal();
  UniqueFd clientErrFile;
  if (!terminal.ok()) {
    result.notes.push_back("no pseudo-terminal for the clients' stderr (" + terminal.error +
                           "), so no client drops");
    clientErrFile = openForWriting(directory + "/stderr");
    if (!clientErrFile.valid()) {
      result.error = "cannot set up " + directory + ": " + errnoText();
      return result;
    }
  }

  // For the whole run, simnet's start to its end; put back on every way out of this function.
  RmemMaxScope limit;
  if (condition.rmemMax) {
    Status set = limit.set(*condition.rmemMax);
    if (!set.ok()) {
      result.error = set.error;
      return result;
    }
  }

  const std::uint64_t rcvbufBefore = rcvbufErrors();
  Launch sim;
  sim.argv = {settings.binaries.simnet, "--master", "127.0.0.1:0"};
  sim.argv.insert(sim.argv.end(), scenario.simArgs.begin(), scenario.simArgs.end());
  sim.argv.insert(sim.argv.end(), {"--lifetime", "25", "--summary", summaryPath});
  sim.in = devNull.get();
  sim.out = simOutWrite.get();
  sim.err = simErr.get();
  sim.cpu = kSimCpu;
  sim.fifoPriority = kSimPriority;
  Started simStarted = startChild(sim);
  simOutWrite.reset();
  if (simStarted.pid < 0) {
    result.error = "simnet did not start: " + simStarted.error;
    return result;
  }
  result.notes.insert(result.notes.end(), simStarted.notes.begin(), simStarted.notes.end());
  int simStatus = 0;
  rusage simUsage{};
  std::string readyLine;
  std::optional<std::string> master =
      readReadyLine(simOutRead.get(), monotonicNow() + kReadyTimeout, readyLine);
  if (!master) {
    reapBefore(simStarted.pid, monotonicNow(), simStatus, simUsage);
    result.error =
        "simnet gave no ready line (got '" + readyLine + "'; see " + directory + "/sim.stderr)";
    return result;
  }

  Launch run;
  if (client == Client::kServerList) {
    run.argv = {settings.binaries.serverlist};
    if (mode != Mode::kReport) {
      run.argv.emplace_back(modeFlag(mode));
    }
  } else {
    run.argv = {settings.binaries.baseline};
  }
  run.argv.push_back(*master);
  run.directory = directory;
  run.in = devNull.get();
  run.out = condition.pausedReader ? clientOutPipe.get() : clientOut.get();
  run.err = terminal.ok() ? terminal.value.slave.get() : clientErrFile.get();
  run.cpu = kClientCpu;
  run.dropTo = dropTo;
  const Nanos startedAt = monotonicNow();
  Started clientStarted = startChild(run);
  clientOutPipe.reset();  // the client holds the only write end: its end is the reader's EOF
  if (clientStarted.pid < 0) {
    reapBefore(simStarted.pid, monotonicNow(), simStatus, simUsage);
    result.error = clientStarted.error;
    return result;
  }
  result.notes.insert(result.notes.end(), clientStarted.notes.begin(), clientStarted.notes.end());

  PacedReader reader;
  if (condition.pausedReader) {
    Status started = startPacedReader(reader, readerEnd.get(), clientOut.get(),
                                      startedAt + kReaderDelay, startedAt + 2 * kClientTimeout);
    if (!started.ok()) {
      reapBefore(clientStarted.pid, monotonicNow(), simStatus, simUsage);
      reapBefore(simStarted.pid, monotonicNow(), simStatus, simUsage);
      result.error = started.error;
      return result;
    }
  }

  SocketWatch watch;
  UniqueFd exited = openPidfd(clientStarted.pid);
  std::string errText;
  int status = 0;
  rusage usage{};
  Nanos endedAt = 0;
  Nanos nextSample = startedAt;
  const auto maxSamples = static_cast<std::uint64_t>(kClientTimeout / kSampleEvery) + 1000;
  for (std::uint64_t samples = 0;; ++samples) {
    pid_t done = wait4(clientStarted.pid, &status, WNOHANG, &usage);
    if (done == clientStarted.pid) {
      endedAt = monotonicNow();
      break;
    }
    if (monotonicNow() - startedAt > kClientTimeout || samples > maxSamples) {
      reapBefore(clientStarted.pid, monotonicNow(), status, usage);
      endedAt = monotonicNow();
      result.notes.push_back(label + " killed after " + std::to_string(kClientTimeout / kSecond) +
                             " s");
      break;
    }
    sampleSocket(clientStarted.pid, watch);
    if (terminal.ok()) {
      drainTerminal(terminal.value.master.get(), errText);
    }
    nextSample += kSampleEvery;
    timespec timeout = timeUntil(nextSample);
    pollfd wake[2];
    nfds_t count = 0;
    if (exited.valid()) {
      wake[count++] = pollfd{exited.get(), POLLIN, 0};
    }
    if (terminal.ok()) {
      wake[count++] = pollfd{terminal.value.master.get(), POLLIN, 0};
    }
    ppoll(wake, count, &timeout, nullptr);
  }
  if (terminal.ok()) {
    drainTerminalToEnd(terminal.value.master.get(), errText);
    terminal.value.slave.reset();
    UniqueFd errFile = openForWriting(directory + "/stderr");
    if (!errFile.valid() || !writeFully(errFile.get(), errText)) {
      result.notes.push_back("cannot keep the client's stderr in " + directory + "/stderr");
    }
  } else {
    readFile(directory + "/stderr", errText);
  }
  finishPacedReader(reader, monotonicNow() + 5 * kSecond);
  if (!reader.error.empty()) {
    result.notes.push_back(label + ": " + reader.error);
  }
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    result.notes.push_back(label + " " + describeStatus(status));
  }
  if (!watch.seen) {
    result.notes.push_back(label + ": its socket was never seen in /proc/net/udp{,6}");
  }

  kill(simStarted.pid, SIGTERM);
  if (!reapBefore(simStarted.pid, monotonicNow() + kSimStopTimeout, simStatus, simUsage)) {
    result.notes.push_back("simnet had to be killed");
  }
  if (condition.rmemMax) {
    if (std::optional<std::string> changed = limit.changedByOthers()) {
      result.notes.push_back(*changed);
    }
    Status putBack = limit.putBack();
    if (!putBack.ok()) {
      result.error = putBack.error;
      return result;
    }
  }
  const std::uint64_t rcvbufAfter = rcvbufErrors();
  std::map<std::string, std::uint64_t> summary = readSummary(summaryPath);
  if (summary.count("replies_in_window") == 0) {
    result.error = "simnet wrote no summary (" + describeStatus(simStatus) + "; see " + directory +
                   "/sim.stderr)";
    return result;
  }

  std::uint64_t printed = countPrinted(directory + "/stdout", client, mode);
  Figures& f = result.figures;
  f[kServers] = static_cast<double>(summary["servers"]);
  f[kQueried] = static_cast<double>(summary["distinct_queried"]);
  f[kInWindow] = static_cast<double>(summary["replies_in_window"]);
  f[kPrinted] = static_cast<double>(printed);
  f[kLoss] = f[kInWindow] - f[kPrinted];
  f[kDrops] = static_cast<double>(watch.drops);
  std::optional<std::uint64_t> ownDrops =
      client == Client::kServerList ? clientDropCount(errText) : std::nullopt;
  f[kClientDrops] = ownDrops ? static_cast<double>(*ownDrops) : std::nan("");
  f[kPeakQueueMiB] = static_cast<double>(watch.peakQueue) / kMiB;
  f[kCpuSeconds] = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  f[kRssMB] = static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
  f[kWallSeconds] = static_cast<double>(endedAt - startedAt) / kSecond;
  f[kSimDrops] = static_cast<double>(summary["rx_drops"]);
  f[kMaxLateMs] = static_cast<double>(summary["max_late_us"]) / 1000.0;
  f[kP99LateMs] = static_cast<double>(summary["p99_late_us"]) / 1000.0;
  // Other UDP traffic on the machine counts here too, hence only a cross-check.
  f[kSnmpDrops] = static_cast<double>(rcvbufAfter - rcvbufBefore) - f[kSimDrops];
  f[kOwnPeakQueueMiB] = std::nan("");
  if (client == Client::kBaseline) {
    constexpr std::string_view kKey = "baseline peak_queue_bytes=";
    if (std::size_t at = errText.find(kKey); at != std::string::npos) {
      std::string_view digits = std::string_view(errText).substr(at + kKey.size());
      digits = digits.substr(0, digits.find_first_of("\r\n"));
      if (std::optional<std::uint64_t> bytes = parseUnsigned(digits)) {
        f[kOwnPeakQueueMiB] = static_cast<double>(*bytes) / kMiB;
      }
    }
  }
  result.ran = true;
  if (settings.keep) {
    result.notes.push_back(label + " run kept in " + directory);
  } else {
    removeRunDirectory(directory);
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Reporting

double median(std::vector<double> values) {
  values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }),
               values.end());
  if (values.empty()) {
    return std::nan("");
  }
  std::sort(values.begin(), values.end());
  std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

Figures medians(const std::vector<Figures>& runs) {
  Figures out{};
  for (std::size_t field = 0; field < kFieldCount; ++field) {
    std::vector<double> values;
    for (const Figures& run : runs) {
      values.push_back(run[field]);
    }
    out[field] = median(values);
  }
  return out;
}

// A count shows no decimals unless a median of an even number of rounds fell between two.
std::string formatValue(double value, int decimals) {
  if (std::isnan(value)) {
    return "-";
  }
  if (decimals == 0 && value != std::floor(value)) {
    decimals = 1;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string formatRatio(double numerator, double denominator) {
  if (std::isnan(numerator) || std::isnan(denominator) || denominator <= 0) {
    return "-";
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", numerator / denominator);
  return text;
}

struct Column {
  Field field;
  const char* header;
  int decimals;
};

constexpr Column kColumns[] = {
    {kServers, "servers", 0},
    {kQueried, "queried", 0},
    {kInWindow, "in_window", 0},
    {kPrinted, "printed", 0},
    {kLoss, "loss", 0},
    {kDrops, "drops", 0},
    {kClientDrops, "cl_drops", 0},
    {kPeakQueueMiB, "queue_MiB", 2},
    {kCpuSeconds, "cpu_s", 3},
    {kRssMB, "rss_MB", 1},
    {kWallSeconds, "wall_s", 3},
    {kSimDrops, "sim_drops", 0},
    {kMaxLateMs, "late_max_ms", 2},
    {kP99LateMs, "late_p99_ms", 2},
    {kSnmpDrops, "snmp_drops", 0},
};

// serverlist's figures in one output mode.
struct ModeFigures {
  Mode mode;
  Figures figures;
};

// The default mode's figures among `serverlist`, if it was run.
const Figures* reportFigures(const std::vector<ModeFigures>& serverlist) {
  for (const ModeFigures& row : serverlist) {
    if (row.mode == Mode::kReport) {
      return &row.figures;
    }
  }
  return nullptr;
}

void printScenario(const Scenario& scenario, const Condition& condition, int rounds,
                   const std::vector<ModeFigures>& serverlist, const Figures& baseline,
                   const std::set<std::string>& notes) {
  std::printf("\n== %s [%s]: %s\n", scenario.name.c_str(), condition.name.c_str(),
              scenario.about.c_str());
  std::printf("   simnet --master 127.0.0.1:0");
  for (const std::string& arg : scenario.simArgs) {
    std::printf(" %s", arg.c_str());
  }
  std::printf(" --lifetime 25 --summary FILE\n");
  std::printf("   medians over %d round%s\n", rounds, rounds == 1 ? "" : "s");
  std::vector<std::pair<std::string, const Figures*>> rows;
  for (const ModeFigures& row : serverlist) {
    rows.emplace_back(runLabel(Client::kServerList, row.mode), &row.figures);
  }
  rows.emplace_back(clientName(Client::kBaseline), &baseline);
  int nameWidth = 11;
  for (const auto& row : rows) {
    nameWidth = std::max(nameWidth, static_cast<int>(row.first.size()) + 1);
  }
  std::printf("%-*s", nameWidth, "client");
  for (const Column& column : kColumns) {
    std::printf(" %*s", static_cast<int>(std::max<std::size_t>(std::strlen(column.header), 7)),
                column.header);
  }
  std::printf("\n");
  for (const auto& [name, figures] : rows) {
    std::printf("%-*s", nameWidth, name.c_str());
    for (const Column& column : kColumns) {
      std::printf(" %*s", static_cast<int>(std::max<std::size_t>(std::strlen(column.header), 7)),
                  formatValue((*figures)[column.field], column.decimals).c_str());
    }
    std::printf("\n");
  }
  for (const ModeFigures& row : serverlist) {
    std::printf("%s/baseline: CPU %s, reports printed %s\n",
                runLabel(Client::kServerList, row.mode).c_str(),
                formatRatio(row.figures[kCpuSeconds], baseline[kCpuSeconds]).c_str(),
                formatRatio(row.figures[kPrinted], baseline[kPrinted]).c_str());
  }
  if (const Figures* report = reportFigures(serverlist)) {
    for (const ModeFigures& row : serverlist) {
      if (row.mode != Mode::kReport) {
        std::printf("%s/serverlist: CPU %s, reports printed %s\n",
                    runLabel(Client::kServerList, row.mode).c_str(),
                    formatRatio(row.figures[kCpuSeconds], (*report)[kCpuSeconds]).c_str(),
                    formatRatio(row.figures[kPrinted], (*report)[kPrinted]).c_str());
      }
    }
  }
  // SK_MEMINFO_RMEM_ALLOC still holds datagrams already read, which UDP gives back in chunks of
  // up to a quarter of the buffer; rx_queue in /proc/net/udp leaves them out.
  std::printf(
      "baseline's own peak (SO_MEMINFO, before each recvmmsg; includes read datagrams "
      "not yet released): %s MiB\n",
      formatValue(baseline[kOwnPeakQueueMiB], 2).c_str());
  for (const std::string& note : notes) {
    std::printf("note: %s\n", note.c_str());
  }
  std::fflush(stdout);
}

struct ScenarioResult {
  const Scenario* scenario;
  const Condition* condition;
  std::vector<ModeFigures> serverlist;  // in the condition's order of modes
  Figures baseline;
};

void printMarkdownRow(const ScenarioResult& result, const std::string& condition, Client client,
                      const Figures& f) {
  std::string ratio = client == Client::kServerList
                          ? formatRatio(f[kCpuSeconds], result.baseline[kCpuSeconds])
                          : "1.00";
  std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
              result.scenario->name.c_str(), condition.c_str(), clientName(client),
              formatValue(f[kServers], 0).c_str(), formatValue(f[kPrinted], 0).c_str(),
              formatValue(f[kLoss], 0).c_str(), formatValue(f[kDrops], 0).c_str(),
              formatValue(f[kClientDrops], 0).c_str(), formatValue(f[kCpuSeconds], 3).c_str(),
              formatValue(f[kRssMB], 1).c_str(), formatValue(f[kWallSeconds], 2).c_str(),
              formatValue(f[kPeakQueueMiB], 2).c_str(), ratio.c_str());
}

// What --json and --brief cost beside the default report, where both were run; nothing when
// no condition ran more than the report.
void printModeRatios(const std::vector<ScenarioResult>& results) {
  bool header = false;
  for (const ScenarioResult& result : results) {
    const Figures* report = reportFigures(result.serverlist);
    if (report == nullptr) {
      continue;
    }
    for (const ModeFigures& row : result.serverlist) {
      if (row.mode == Mode::kReport) {
        continue;
      }
      if (!header) {
        std::printf(
            "\n| scenario | condition | mode | reports printed | CPU s | CPU ratio to the report "
            "|\n|---|---|---|--:|--:|--:|\n");
        header = true;
      }
      std::printf("| %s | %s | %s | %s | %s | %s |\n", result.scenario->name.c_str(),
                  result.condition->name.c_str(), modeFlag(row.mode),
                  formatValue(row.figures[kPrinted], 0).c_str(),
                  formatValue(row.figures[kCpuSeconds], 3).c_str(),
                  formatRatio(row.figures[kCpuSeconds], (*report)[kCpuSeconds]).c_str());
    }
  }
}

void printMarkdown(const std::vector<ScenarioResult>& results) {
  std::printf(
      "\n| scenario | condition | client | servers | reports printed | loss | drops "
      "| client drops | CPU s | RSS MB | wall s | peak queue MiB | CPU ratio |\n");
  std::printf("|---|---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|\n");
  for (const ScenarioResult& result : results) {
    for (const ModeFigures& row : result.serverlist) {
      printMarkdownRow(result, conditionWithMode(*result.condition, row.mode), Client::kServerList,
                       row.figures);
    }
    printMarkdownRow(result, result.condition->name, Client::kBaseline, result.baseline);
  }
  printModeRatios(results);
}

std::string quoted(std::string_view arg) {
  if (!arg.empty() && arg.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "0123456789-_./=:,+@") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "'";
  for (char c : arg) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

void printHeader(int argc, char** argv, const Settings& settings) {
  utsname machine{};
  uname(&machine);
  std::optional<std::uint64_t> rmemMax = readRmemMax();
  std::printf("scale_bench: nproc=%ld kernel=%s %s %s root=%s net.core.rmem_max=%s\n",
              sysconf(_SC_NPROCESSORS_ONLN), machine.sysname, machine.release, machine.machine,
              geteuid() == 0 ? "yes" : "no", rmemMax ? std::to_string(*rmemMax).c_str() : "?");
  std::string command;
  for (int i = 0; i < argc; ++i) {
    command += (i > 0 ? " " : "") + quoted(argv[i]);
  }
  std::printf("command: %s\n", command.c_str());
  std::printf("clients: %s, %s (CPU %d); simnet: %s (CPU %d, SCHED_FIFO %d)\n",
              settings.binaries.serverlist.c_str(), settings.binaries.baseline.c_str(), kClientCpu,
              settings.binaries.simnet.c_str(), kSimCpu, kSimPriority);
  std::printf("conditions:");
  for (const Condition& condition : settings.conditions) {
    std::printf(" [%s]", condition.name.c_str());
  }
  std::printf(
      "\n  nobody = the clients run as %s; rmem_max N = net.core.rmem_max is N during the run\n"
      "  and put back after it; file = stdout to a file; paused reader = stdout a pipe to a\n"
      "  thread of the bench that starts reading %lld s after the client, then %.0f MB/s\n",
      settings.nobody.name.c_str(), static_cast<long long>(kReaderDelay / kSecond),
      kReaderBytesPerSecond / 1e6);
  std::printf(
      "columns: servers, distinct servers queried and replies sent in the 5 s window are "
      "simnet's counts;\n  printed = reports on the client's stdout (taken by the reader, for "
      "the paused reader);\n  loss = in_window - printed; drops = the kernel's receive-queue "
      "drops on the client's socket;\n  cl_drops = serverlist's own count, from the summary it "
      "prints to its stderr (a pseudo-\n  terminal), '-' when it printed none; queue = peak "
      "rx_queue sampled every 2 ms; cpu = user+sys;\n  rss = ru_maxrss (MB = 2^20 bytes); "
      "sim_drops and late_* = simnet's own; snmp_drops = Udp(6)\n  RcvbufErrors across the run "
      "minus sim_drops (machine-wide, a cross-check)\n");
  bool otherModes = false;
  for (const Condition& condition : settings.conditions) {
    for (Mode mode : condition.modes) {
      otherModes = otherModes || mode != Mode::kReport;
    }
  }
  if (otherModes) {
    std::printf("modes:");
    for (const Condition& condition : settings.conditions) {
      std::printf(" [%s]", condition.name.c_str());
      for (Mode mode : condition.modes) {
        std::printf(" %s", mode == Mode::kReport ? "report" : modeFlag(mode));
      }
    }
    std::printf(
        "\n  serverlist's output; printed = its reports, its objects with an address (--json)\n"
        "  or its table's rows (--brief)\n");
  }
  for (const Condition& condition : settings.conditions) {
    if (condition.unprivileged && geteuid() != 0) {
      std::printf("note: not root, so the clients run as the bench's own user\n");
      break;
    }
  }
  std::fflush(stdout);
}

bool binariesPresent(const Binaries& binaries) {
  bool ok = true;
  for (const std::string* path : {&binaries.serverlist, &binaries.simnet, &binaries.baseline}) {
    if (access(path->c_str(), X_OK) != 0) {
      std::fprintf(stderr, "scale_bench: cannot run %s: %s\n", path->c_str(), errnoText().c_str());
      ok = false;
    }
  }
  return ok;
}

// ---------------------------------------------------------------------------------------------
// The benchmark

int runBench(int argc, char** argv) {
  int exitCode = 0;
  std::optional<Settings> settings = parseArguments(argc, argv, exitCode);
  if (!settings) {
    return exitCode;
  }
  settings->nobody = lookUpNobody();
  bool setsRmemMax = false;
  for (const Condition& condition : settings->conditions) {
    setsRmemMax = setsRmemMax || condition.rmemMax.has_value();
  }
  // The handlers also remove an interrupted run's directory, so they are there for every run.
  if (Status installed = installExitUndo(); !installed.ok()) {
    std::fprintf(stderr, "scale_bench: %s\n", installed.error.c_str());
    return 1;
  }
  printHeader(argc, argv, *settings);
  if (!binariesPresent(settings->binaries)) {
    return 1;
  }
  std::vector<ScenarioResult> results;
  for (const Scenario& scenario : settings->scenarios) {
    for (const Condition& condition : settings->conditions) {
      // serverlist once in each mode, then the baseline; runs[i] holds the rounds of order[i].
      std::vector<std::pair<Client, Mode>> order;
      for (Mode mode : condition.modes) {
        order.emplace_back(Client::kServerList, mode);
      }
      order.emplace_back(Client::kBaseline, Mode::kReport);
      std::vector<std::vector<Figures>> runs(order.size());
      std::set<std::string> notes;
      for (int round = 0; round < settings->rounds; ++round) {
        // Alternate the order, so no client always runs on a machine another one warmed.
        for (std::size_t step = 0; step < order.size(); ++step) {
          std::size_t which = round % 2 == 1 ? order.size() - 1 - step : step;
          const auto [client, mode] = order[which];
          std::fprintf(stderr, "scale_bench: %s [%s] round %d/%d: %s\n", scenario.name.c_str(),
                       condition.name.c_str(), round + 1, settings->rounds,
                       runLabel(client, mode).c_str());
          RunResult run = runOnce(*settings, condition, scenario, client, mode);
          if (!run.ran) {
            std::fprintf(stderr, "scale_bench: %s [%s]: %s\n", scenario.name.c_str(),
                         condition.name.c_str(), run.error.c_str());
            return 1;
          }
          runs[which].push_back(run.figures);
          notes.insert(run.notes.begin(), run.notes.end());
        }
      }
      ScenarioResult result{&scenario, &condition, {}, medians(runs.back())};
      for (std::size_t i = 0; i + 1 < order.size(); ++i) {
        result.serverlist.push_back(ModeFigures{order[i].second, medians(runs[i])});
      }
      printScenario(scenario, condition, settings->rounds, result.serverlist, result.baseline,
                    notes);
      results.push_back(result);
    }
  }
  printMarkdown(results);
  if (setsRmemMax) {
    std::optional<std::uint64_t> now = readRmemMax();
    std::printf("\nnet.core.rmem_max after the bench: %s (before the last run: %.*s)\n",
                now ? std::to_string(*now).c_str() : "?",
                static_cast<int>(exitUndo.originalLength) - 1, exitUndo.original);
  }
  return 0;
}

}  // namespace

// Every way out of the bench passes here or through a handler that puts net.core.rmem_max back.
int main(int argc, char** argv) {
  try {
    int status = runBench(argc, argv);
    putBackRmemMax();
    return status;
  } catch (const std::exception& error) {
    putBackRmemMax();
    std::fprintf(stderr, "scale_bench: %s\n", error.what());
  } catch (...) {
    putBackRmemMax();
    std::fprintf(stderr, "scale_bench: an unknown exception\n");
  }
  return 1;
}
