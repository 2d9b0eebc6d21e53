// scale_bench: runs the real serverlist and the baseline client against simnet with thousands of
// servers and prints, for each, how many replies it printed and lost and what it spent in CPU
// time, memory and receive queue. The baseline does the same protocol work as cheaply as the
// machine allows, so the gap between the two rows is serverlist's own cost.
//
// Each run gets a fresh simnet (pinned to CPU 1 at real-time priority, so that the servers keep
// their schedule) and a fresh client pinned to CPU 0. While the client runs, its socket's
// receive queue and drop counter are read from /proc every 2 ms.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/unique_fd.h"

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
constexpr uid_t kNobody = 65534;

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
  };
}

struct Binaries {
  std::string serverlist = SERVERLIST_BINARY;
  std::string simnet = SIMNET_BINARY;
  std::string baseline = BASELINE_BINARY;
};

struct Settings {
  std::vector<Scenario> scenarios;
  int rounds = 3;
  bool unprivileged = false;
  bool keep = false;
  Binaries binaries;
};

constexpr const char* kUsage =
    "usage: scale_bench [--scenario S1|S2|S3|S4|all] [--rounds N] [--smoke] [--unprivileged]\n"
    "                   [--keep] [--serverlist PATH] [--simnet PATH] [--baseline PATH]\n"
    "  --scenario S    run one scenario (default all)\n"
    "  --rounds N      runs of each client per scenario, 1..100 (default 3); medians are shown\n"
    "  --smoke         S1, one round\n"
    "  --unprivileged  run the clients as uid/gid 65534, so their receive queue is capped by\n"
    "                  net.core.rmem_max\n"
    "  --keep          keep each run's directory (outputs, simnet summary) and print its path\n";

// Returns the settings, or nothing after printing why (`exitCode` tells how to leave).
std::optional<Settings> parseArguments(int argc, char** argv, int& exitCode) {
  Settings settings;
  std::string scenario = "all";
  bool smoke = false;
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
      settings.unprivileged = true;
    } else if (arg == "--keep") {
      settings.keep = true;
    } else if (arg == "--scenario" || arg == "--rounds" || arg == "--serverlist" ||
               arg == "--simnet" || arg == "--baseline") {
      std::optional<std::string> text = value();
      if (!text) {
        return std::nullopt;
      }
      if (arg == "--scenario") {
        scenario = *text;
      } else if (arg == "--rounds") {
        std::optional<std::uint64_t> rounds = parseUnsigned(*text);
        if (!rounds || *rounds < 1 || *rounds > 100) {
          std::fprintf(stderr, "scale_bench: --rounds wants 1..100, not '%s'\n", text->c_str());
          return std::nullopt;
        }
        settings.rounds = static_cast<int>(*rounds);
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
  int fifoPriority = 0;  // 0: normal scheduling
  bool asNobody = false;
};

// What the child tells the parent through a close-on-exec pipe before exec; an empty pipe means
// exec succeeded with every setting applied.
enum ChildStep : int {
  kStepAffinity = 1,  // not fatal
  kStepScheduler,     // not fatal
  kStepDirectory,
  kStepRedirect,
  kStepCredentials,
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
      return "cannot switch to uid/gid 65534";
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
  if (launch.asNobody &&
      (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
    reportStep(pipe, kStepCredentials);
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

Started startChild(const Launch& launch) {
  Started started;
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
// One run

enum class Client { kServerList, kBaseline };

const char* clientName(Client client) {
  return client == Client::kServerList ? "serverlist" : "baseline";
}

enum Field : std::size_t {
  kServers,
  kQueried,
  kInWindow,
  kPrinted,
  kLoss,
  kDrops,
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

RunResult runOnce(const Settings& settings, const Scenario& scenario, Client client) {
  RunResult result;
  char pattern[] = "/tmp/scale_bench.XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    result.error = std::string("mkdtemp: ") + errnoText();
    return result;
  }
  const std::string directory = pattern;
  if (settings.unprivileged && chmod(directory.c_str(), 0777) != 0) {
    result.error = "chmod " + directory + ": " + errnoText();
    return result;
  }
  const std::string summaryPath = directory + "/sim.summary";
  UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  UniqueFd simErr = openForWriting(directory + "/sim.stderr");
  UniqueFd clientOut = openForWriting(directory + "/stdout");
  UniqueFd clientErr = openForWriting(directory + "/stderr");
  int simPipe[2];
  if (!devNull.valid() || !simErr.valid() || !clientOut.valid() || !clientErr.valid() ||
      pipe2(simPipe, O_CLOEXEC) != 0) {
    result.error = "cannot set up " + directory + ": " + errnoText();
    return result;
  }
  UniqueFd simOutRead(simPipe[0]);
  UniqueFd simOutWrite(simPipe[1]);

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
  result.notes = simStarted.notes;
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
  run.argv = {
      client == Client::kServerList ? settings.binaries.serverlist : settings.binaries.baseline,
      *master};
  run.directory = directory;
  run.in = devNull.get();
  run.out = clientOut.get();
  run.err = clientErr.get();
  run.cpu = kClientCpu;
  run.asNobody = settings.unprivileged && geteuid() == 0;
  const Nanos startedAt = monotonicNow();
  Started clientStarted = startChild(run);
  if (clientStarted.pid < 0) {
    reapBefore(simStarted.pid, monotonicNow(), simStatus, simUsage);
    result.error = clientStarted.error;
    return result;
  }
  result.notes.insert(result.notes.end(), clientStarted.notes.begin(), clientStarted.notes.end());

  SocketWatch watch;
  UniqueFd exited = openPidfd(clientStarted.pid);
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
      result.notes.push_back(std::string(clientName(client)) + " killed after " +
                             std::to_string(kClientTimeout / kSecond) + " s");
      break;
    }
    sampleSocket(clientStarted.pid, watch);
    nextSample += kSampleEvery;
    timespec timeout = timeUntil(nextSample);
    pollfd gone{exited.get(), POLLIN, 0};
    ppoll(exited.valid() ? &gone : nullptr, exited.valid() ? 1 : 0, &timeout, nullptr);
  }
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    result.notes.push_back(std::string(clientName(client)) + " " + describeStatus(status));
  }
  if (!watch.seen) {
    result.notes.push_back(std::string(clientName(client)) +
                           ": its socket was never seen in /proc/net/udp{,6}");
  }

  kill(simStarted.pid, SIGTERM);
  if (!reapBefore(simStarted.pid, monotonicNow() + kSimStopTimeout, simStatus, simUsage)) {
    result.notes.push_back("simnet had to be killed");
  }
  const std::uint64_t rcvbufAfter = rcvbufErrors();
  std::map<std::string, std::uint64_t> summary = readSummary(summaryPath);
  if (summary.count("replies_in_window") == 0) {
    result.error = "simnet wrote no summary (" + describeStatus(simStatus) + "; see " + directory +
                   "/sim.stderr)";
    return result;
  }

  std::uint64_t printed =
      client == Client::kServerList
          ? countInFile(directory + "/stdout", "\nsv_hostname: ", "\n")
          : countInFile(directory + "/stdout", "\xFF\xFF\xFF\xFFstatusResponse", "");
  Figures& f = result.figures;
  f[kServers] = static_cast<double>(summary["servers"]);
  f[kQueried] = static_cast<double>(summary["distinct_queried"]);
  f[kInWindow] = static_cast<double>(summary["replies_in_window"]);
  f[kPrinted] = static_cast<double>(printed);
  f[kLoss] = f[kInWindow] - f[kPrinted];
  f[kDrops] = static_cast<double>(watch.drops);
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
    std::string err;
    readFile(directory + "/stderr", err);
    constexpr std::string_view kKey = "baseline peak_queue_bytes=";
    if (std::size_t at = err.find(kKey); at != std::string::npos) {
      std::string_view digits = std::string_view(err).substr(at + kKey.size());
      digits = digits.substr(0, digits.find('\n'));
      if (std::optional<std::uint64_t> bytes = parseUnsigned(digits)) {
        f[kOwnPeakQueueMiB] = static_cast<double>(*bytes) / kMiB;
      }
    }
  }
  result.ran = true;
  if (settings.keep) {
    result.notes.push_back(std::string(clientName(client)) + " run kept in " + directory);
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
    {kPeakQueueMiB, "queue_MiB", 2},
    {kCpuSeconds, "cpu_s", 3},
    {kRssMB, "rss_MB", 1},
    {kWallSeconds, "wall_s", 3},
    {kSimDrops, "sim_drops", 0},
    {kMaxLateMs, "late_max_ms", 2},
    {kP99LateMs, "late_p99_ms", 2},
    {kSnmpDrops, "snmp_drops", 0},
};

void printScenario(const Scenario& scenario, int rounds, const Figures& serverlist,
                   const Figures& baseline, const std::set<std::string>& notes) {
  std::printf("\n== %s: %s\n", scenario.name.c_str(), scenario.about.c_str());
  std::printf("   simnet --master 127.0.0.1:0");
  for (const std::string& arg : scenario.simArgs) {
    std::printf(" %s", arg.c_str());
  }
  std::printf(" --lifetime 25 --summary FILE\n");
  std::printf("   medians over %d round%s\n", rounds, rounds == 1 ? "" : "s");
  std::printf("%-11s", "client");
  for (const Column& column : kColumns) {
    std::printf(" %*s", static_cast<int>(std::max<std::size_t>(std::strlen(column.header), 7)),
                column.header);
  }
  std::printf("\n");
  const std::pair<const char*, const Figures*> rows[] = {{"serverlist", &serverlist},
                                                         {"baseline", &baseline}};
  for (const auto& [name, figures] : rows) {
    std::printf("%-11s", name);
    for (const Column& column : kColumns) {
      std::printf(" %*s", static_cast<int>(std::max<std::size_t>(std::strlen(column.header), 7)),
                  formatValue((*figures)[column.field], column.decimals).c_str());
    }
    std::printf("\n");
  }
  std::printf("serverlist/baseline: CPU %s, reports printed %s\n",
              formatRatio(serverlist[kCpuSeconds], baseline[kCpuSeconds]).c_str(),
              formatRatio(serverlist[kPrinted], baseline[kPrinted]).c_str());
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
  Figures serverlist;
  Figures baseline;
};

void printMarkdown(const std::vector<ScenarioResult>& results) {
  std::printf(
      "\n| scenario | client | servers | reports printed | loss | drops | CPU s | RSS MB "
      "| wall s | peak queue MiB | CPU ratio |\n");
  std::printf("|---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|\n");
  for (const ScenarioResult& result : results) {
    const std::pair<Client, const Figures*> rows[] = {{Client::kServerList, &result.serverlist},
                                                      {Client::kBaseline, &result.baseline}};
    for (const auto& [client, figures] : rows) {
      const Figures& f = *figures;
      std::string ratio = client == Client::kServerList
                              ? formatRatio(f[kCpuSeconds], result.baseline[kCpuSeconds])
                              : "1.00";
      std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
                  result.scenario->name.c_str(), clientName(client),
                  formatValue(f[kServers], 0).c_str(), formatValue(f[kPrinted], 0).c_str(),
                  formatValue(f[kLoss], 0).c_str(), formatValue(f[kDrops], 0).c_str(),
                  formatValue(f[kCpuSeconds], 3).c_str(), formatValue(f[kRssMB], 1).c_str(),
                  formatValue(f[kWallSeconds], 2).c_str(), formatValue(f[kPeakQueueMiB], 2).c_str(),
                  ratio.c_str());
    }
  }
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
  std::string rmemMax;
  readFile("/proc/sys/net/core/rmem_max", rmemMax);
  rmemMax.erase(std::min(rmemMax.find('\n'), rmemMax.size()));
  std::printf("scale_bench: nproc=%ld kernel=%s %s %s root=%s net.core.rmem_max=%s\n",
              sysconf(_SC_NPROCESSORS_ONLN), machine.sysname, machine.release, machine.machine,
              geteuid() == 0 ? "yes" : "no", rmemMax.empty() ? "?" : rmemMax.c_str());
  std::string command;
  for (int i = 0; i < argc; ++i) {
    command += (i > 0 ? " " : "") + quoted(argv[i]);
  }
  std::printf("command: %s\n", command.c_str());
  std::printf("clients: %s, %s (CPU %d, run as %s); simnet: %s (CPU %d, SCHED_FIFO %d)\n",
              settings.binaries.serverlist.c_str(), settings.binaries.baseline.c_str(), kClientCpu,
              settings.unprivileged ? "uid/gid 65534" : "the bench's user",
              settings.binaries.simnet.c_str(), kSimCpu, kSimPriority);
  std::printf(
      "columns: servers, distinct servers queried and replies sent in the 5 s window are "
      "simnet's counts;\n  printed = reports on the client's stdout; loss = in_window - printed; "
      "drops = the kernel's receive-queue\n  drops on the client's socket; queue = peak rx_queue "
      "sampled every 2 ms; cpu = user+sys; rss = ru_maxrss\n  (MB = 2^20 bytes); sim_drops and "
      "late_* = simnet's own; snmp_drops = Udp(6) RcvbufErrors across\n  the run minus "
      "sim_drops (machine-wide, a cross-check)\n");
  if (settings.unprivileged && geteuid() != 0) {
    std::printf("note: not root, so the clients run as the bench's own user\n");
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

}  // namespace

int main(int argc, char** argv) {
  int exitCode = 0;
  std::optional<Settings> settings = parseArguments(argc, argv, exitCode);
  if (!settings) {
    return exitCode;
  }
  printHeader(argc, argv, *settings);
  if (!binariesPresent(settings->binaries)) {
    return 1;
  }
  std::vector<ScenarioResult> results;
  for (const Scenario& scenario : settings->scenarios) {
    std::vector<Figures> runs[2];
    std::set<std::string> notes;
    for (int round = 0; round < settings->rounds; ++round) {
      // Alternate which client goes first, so neither always runs on a machine the other warmed.
      Client order[2] = {Client::kServerList, Client::kBaseline};
      if (round % 2 == 1) {
        std::swap(order[0], order[1]);
      }
      for (Client client : order) {
        std::fprintf(stderr, "scale_bench: %s round %d/%d: %s\n", scenario.name.c_str(), round + 1,
                     settings->rounds, clientName(client));
        RunResult run = runOnce(*settings, scenario, client);
        if (!run.ran) {
          std::fprintf(stderr, "scale_bench: %s: %s\n", scenario.name.c_str(), run.error.c_str());
          return 1;
        }
        runs[client == Client::kServerList ? 0 : 1].push_back(run.figures);
        notes.insert(run.notes.begin(), run.notes.end());
      }
    }
    ScenarioResult result{&scenario, medians(runs[0]), medians(runs[1])};
    printScenario(scenario, settings->rounds, result.serverlist, result.baseline, notes);
    results.push_back(result);
  }
  printMarkdown(results);
  return 0;
}
