// One run: a fresh simnet and one client under a condition, measured while it runs.

#include "scale_bench/run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>

#include "common/result.h"
#include "common/unique_fd.h"
#include "common/write_fully.h"
#include "scale_bench/child.h"
#include "scale_bench/exit_undo.h"
#include "scale_bench/files.h"
#include "scale_bench/kernel_counters.h"
#include "scale_bench/paced_reader.h"
#include "scale_bench/printed.h"
#include "scale_bench/terminal.h"
#include "scale_bench/text.h"
#include "shared/clock.h"

namespace scale_bench {
namespace {

constexpr Nanos kSampleEvery = 2 * kMillisecond;
constexpr Nanos kReadyTimeout = 20 * kSecond;   // simnet builds its tables before the ready line
constexpr Nanos kClientTimeout = 60 * kSecond;  // a client reads for 5 s; this only catches a hang
constexpr Nanos kSimStopTimeout = 10 * kSecond;

constexpr double kMiB = 1024.0 * 1024.0;

// What simnet's ready line says: its master's address and the port its servers share.
struct Ready {
  std::string master;
  std::string serverPort;
};

// The value of `key` (with its '=') in a ready line, up to the next space.
std::string readyValue(const std::string& line, std::string_view key) {
  const std::size_t at = line.find(key);
  if (at == std::string::npos) {
    return "";
  }
  const std::size_t start = at + key.size();
  return line.substr(start, line.find(' ', start) - start);
}

// Reads simnet's ready line from `fd`, or nothing.
std::optional<Ready> readReadyLine(int fd, Nanos deadline, std::string& line) {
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
  Ready ready{readyValue(line, " master="), readyValue(line, " server_port=")};
  if (!line.starts_with("ready ") || ready.master.empty()) {
    return std::nullopt;
  }
  return ready;
}

// A simnet that has said it is ready.
struct Sim {
  pid_t pid = -1;
  Ready ready;
};

// Starts simnet for `scenario`, with `extra` options and its summary written to `summaryPath`,
// pinned to its CPU at real-time priority, and waits for its ready line. The error says why it
// did not start or said nothing; simnet's notes go to `notes`.
Result<Sim> startSim(const Settings& settings, const Scenario& scenario,
                     const std::vector<std::string>& extra, const std::string& summaryPath,
                     int devNull, int simErr, std::vector<std::string>& notes) {
  int simPipe[2];
  if (pipe2(simPipe, O_CLOEXEC) != 0) {
    return Result<Sim>::failure("pipe for simnet: " + errnoText());
  }
  UniqueFd simOutRead(simPipe[0]);
  UniqueFd simOutWrite(simPipe[1]);
  Launch sim;
  sim.argv = {settings.binaries.simnet, "--master", "127.0.0.1:0"};
  sim.argv.insert(sim.argv.end(), scenario.simArgs.begin(), scenario.simArgs.end());
  sim.argv.insert(sim.argv.end(), extra.begin(), extra.end());
  sim.argv.insert(sim.argv.end(), {"--lifetime", "25", "--summary", summaryPath});
  sim.in = devNull;
  sim.out = simOutWrite.get();
  sim.err = simErr;
  sim.cpu = kSimCpu;
  sim.fifoPriority = kSimPriority;
  Started started = startChild(sim);
  simOutWrite.reset();
  if (started.pid < 0) {
    return Result<Sim>::failure("simnet did not start: " + started.error);
  }
  notes.insert(notes.end(), started.notes.begin(), started.notes.end());
  std::string readyLine;
  std::optional<Ready> ready =
      readReadyLine(simOutRead.get(), monotonicNow() + kReadyTimeout, readyLine);
  if (!ready) {
    int status = 0;
    rusage usage{};
    reapBefore(started.pid, monotonicNow(), status, usage);
    return Result<Sim>::failure("simnet gave no ready line (got '" + readyLine + "')");
  }
  return Result<Sim>::success(Sim{started.pid, *ready});
}

// Ends simnet; false when it had to be killed.
bool stopSim(pid_t pid, int& status, rusage& usage) {
  kill(pid, SIGTERM);
  return reapBefore(pid, monotonicNow() + kSimStopTimeout, status, usage);
}

// What a second run's first run leaves: the port that simnet's servers had, for the second
// run's simnet, whose servers must be the same ones, and the CPU it took.
struct FirstRun {
  std::string serverPort;
  double cpuSeconds = 0;
};

double cpuSecondsOf(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The first run of a second run's scenario: serverlist under the same condition (as the same
// user, its stdout to a file or to the paused reader), its stderr to a file, in the same
// directory and against a simnet of its own, so that its cache file is there.
Result<FirstRun> runFirstRun(const Settings& settings, const Condition& condition,
                             const Scenario& scenario, const std::string& directory,
                             const std::optional<Credentials>& dropTo, int devNull, int simErr,
                             std::vector<std::string>& notes) {
  using R = Result<FirstRun>;
  Result<Sim> sim = startSim(settings, scenario, {"--server-port", "0"},
                             directory + "/first.sim.summary", devNull, simErr, notes);
  if (!sim.ok()) {
    return R::failure("first run: " + sim.error);
  }
  UniqueFd out = openForWriting(directory + "/first.stdout");
  UniqueFd err = openForWriting(directory + "/first.stderr");
  int status = 0;
  rusage usage{};
  int pipe[2] = {-1, -1};
  if (!out.valid() || !err.valid() || (condition.pausedReader && pipe2(pipe, O_CLOEXEC) != 0)) {
    stopSim(sim.value.pid, status, usage);
    return R::failure("cannot set up the first run in " + directory + ": " + errnoText());
  }
  UniqueFd readerEnd(pipe[0]);
  UniqueFd clientEnd(pipe[1]);
  Launch run;
  run.argv = {settings.binaries.serverlist, sim.value.ready.master};
  run.directory = directory;
  run.in = devNull;
  run.out = condition.pausedReader ? clientEnd.get() : out.get();
  run.err = err.get();
  run.cpu = kClientCpu;
  run.dropTo = dropTo;
  const Nanos startedAt = monotonicNow();
  Started client = startChild(run);
  clientEnd.reset();
  if (client.pid < 0) {
    stopSim(sim.value.pid, status, usage);
    return R::failure("first run: " + client.error);
  }
  PacedReader reader;
  if (condition.pausedReader) {
    Status started = startPacedReader(reader, readerEnd.get(), out.get(), startedAt + kReaderDelay,
                                      startedAt + 2 * kClientTimeout);
    if (!started.ok()) {
      reapBefore(client.pid, monotonicNow(), status, usage);
      stopSim(sim.value.pid, status, usage);
      return R::failure("first run: " + started.error);
    }
  }
  const bool ended = reapBefore(client.pid, monotonicNow() + kClientTimeout, status, usage);
  const double cpuSeconds = cpuSecondsOf(usage);
  finishPacedReader(reader, monotonicNow() + 5 * kSecond);
  if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    notes.push_back("the first run of " + scenario.name + " " +
                    (ended ? describeStatus(status) : "was killed"));
  }
  int simStatus = 0;
  if (!stopSim(sim.value.pid, simStatus, usage)) {
    notes.push_back("simnet of a first run had to be killed");
  }
  if (sim.value.ready.serverPort.empty() || sim.value.ready.serverPort == "0") {
    return R::failure("first run: simnet's ready line named no server port");
  }
  return R::success(FirstRun{sim.value.ready.serverPort, cpuSeconds});
}

// A loopback address and port where nothing listens, for a master that is down: a port just
// taken and given back.
Result<std::string> unusedLoopbackPort() {
  UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (!socket.valid() || ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return Result<std::string>::failure("no free loopback port for a master that is down: " +
                                        errnoText());
  }
  return Result<std::string>::success("127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
}

// simnet's summary file: one key=value line per figure.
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

// Removes a run directory and what the run left in it (no subdirectories are made).
void removeRunDirectory(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// The descriptors of a run, besides the children's own.
struct RunFiles {
  UniqueFd devNull;    // the children's stdin
  UniqueFd simErr;     // sim.stderr
  UniqueFd clientOut;  // the file the reports are counted in
  // The paused reader's pipe; both ends close-on-exec, the client gets its end through dup2.
  UniqueFd readerEnd;
  UniqueFd clientOutPipe;
  Result<Terminal> terminal;  // for the client's stderr
  UniqueFd clientErrFile;     // its stderr when there is no terminal
};

// Opens the run's files in `directory`, and the paused reader's pipe if it has one. Without a
// terminal the client's stderr goes to a file, and its own drop count is missing: `notes` says so.
Status openRunFiles(const std::string& directory, bool pausedReader, RunFiles& files,
                    std::vector<std::string>& notes) {
  files.devNull.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  files.simErr = openForWriting(directory + "/sim.stderr");
  files.clientOut = openForWriting(directory + "/stdout");
  if (!files.devNull.valid() || !files.simErr.valid() || !files.clientOut.valid()) {
    return Status::failure("cannot set up " + directory + ": " + errnoText());
  }
  if (pausedReader) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      return Status::failure("pipe for the paused reader: " + errnoText());
    }
    files.readerEnd.reset(fds[0]);
    files.clientOutPipe.reset(fds[1]);
  }
  files.terminal = openTerminal();
  if (!files.terminal.ok()) {
    notes.push_back("no pseudo-terminal for the clients' stderr (" + files.terminal.error +
                    "), so no client drops");
    files.clientErrFile = openForWriting(directory + "/stderr");
    if (!files.clientErrFile.valid()) {
      return Status::failure("cannot set up " + directory + ": " + errnoText());
    }
  }
  return Status::success();
}

// The client's command line: serverlist with its mode's option and the scenario's, or the
// baseline.
std::vector<std::string> clientCommand(const Binaries& binaries, const Scenario& scenario,
                                       Client client, Mode mode, const std::string& master) {
  std::vector<std::string> argv;
  if (client == Client::kServerList) {
    argv = {binaries.serverlist};
    if (mode != Mode::kReport) {
      argv.emplace_back(modeFlag(mode));
    }
    argv.insert(argv.end(), scenario.clientArgs.begin(), scenario.clientArgs.end());
  } else {
    argv = {binaries.baseline};
  }
  argv.push_back(master);
  return argv;
}

// What watching a client until it ended gave.
struct Watched {
  SocketWatch socket;
  std::string errText;  // its standard error, from the terminal
  int status = 0;
  rusage usage{};
  Nanos endedAt = 0;
  bool killed = false;  // after kClientTimeout
};

// Samples the client's socket every 2 ms and drains its terminal (`terminal`, -1 for none)
// until it ends, or kills it once it has run for kClientTimeout.
Watched watchClient(pid_t pid, Nanos startedAt, int terminal) {
  Watched watched;
  UniqueFd exited = openPidfd(pid);
  Nanos nextSample = startedAt;
  const auto maxSamples = static_cast<std::uint64_t>(kClientTimeout / kSampleEvery) + 1000;
  for (std::uint64_t samples = 0;; ++samples) {
    pid_t done = wait4(pid, &watched.status, WNOHANG, &watched.usage);
    if (done == pid) {
      watched.endedAt = monotonicNow();
      break;
    }
    if (monotonicNow() - startedAt > kClientTimeout || samples > maxSamples) {
      reapBefore(pid, monotonicNow(), watched.status, watched.usage);
      watched.endedAt = monotonicNow();
      watched.killed = true;
      break;
    }
    sampleSocket(pid, watched.socket);
    if (terminal >= 0) {
      drainTerminal(terminal, watched.errText);
    }
    nextSample += kSampleEvery;
    timespec timeout = timeUntil(nextSample);
    pollfd wake[2];
    nfds_t count = 0;
    if (exited.valid()) {
      wake[count++] = pollfd{exited.get(), POLLIN, 0};
    }
    if (terminal >= 0) {
      wake[count++] = pollfd{terminal, POLLIN, 0};
    }
    ppoll(wake, count, &timeout, nullptr);
  }
  return watched;
}

// A run's figures from simnet's summary, the reports counted in the client's output, what
// watching the client gave and the machine's receive-queue drops during the run.
Figures figuresOf(const std::map<std::string, std::uint64_t>& summary, std::uint64_t printed,
                  const Watched& watched, Nanos startedAt, std::uint64_t machineDrops,
                  Client client) {
  const auto count = [&summary](const char* key) {
    auto found = summary.find(key);
    return static_cast<double>(found == summary.end() ? 0 : found->second);
  };
  const rusage& usage = watched.usage;
  Figures f{};
  f[kServers] = count("servers");
  f[kQueried] = count("distinct_queried");
  f[kInWindow] = count("replies_in_window");
  f[kPrinted] = static_cast<double>(printed);
  f[kLoss] = f[kInWindow] - f[kPrinted];
  f[kDrops] = static_cast<double>(watched.socket.drops);
  std::optional<std::uint64_t> ownDrops =
      client == Client::kServerList ? clientDropCount(watched.errText) : std::nullopt;
  f[kClientDrops] = ownDrops ? static_cast<double>(*ownDrops) : std::nan("");
  f[kPeakQueueMiB] = static_cast<double>(watched.socket.peakQueue) / kMiB;
  f[kCpuSeconds] = cpuSecondsOf(usage);
  f[kRssMB] = static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
  f[kWallSeconds] = static_cast<double>(watched.endedAt - startedAt) / kSecond;
  f[kSimDrops] = count("rx_drops");
  f[kMaxLateMs] = count("max_late_us") / 1000.0;
  f[kP99LateMs] = count("p99_late_us") / 1000.0;
  // Other UDP traffic on the machine counts here too, hence only a cross-check.
  f[kSnmpDrops] = static_cast<double>(machineDrops) - f[kSimDrops];
  std::optional<std::uint64_t> ownPeak =
      client == Client::kBaseline ? baselinePeakQueueBytes(watched.errText) : std::nullopt;
  f[kOwnPeakQueueMiB] = ownPeak ? static_cast<double>(*ownPeak) / kMiB : std::nan("");
  f[kLive] = f[kServers] - count("silent_servers");
  f[kRequestsPerServer] = f[kServers] > 0 ? count("requests") / f[kServers] : std::nan("");
  f[kMaxRequests] = count("max_requests_per_server");
  f[kSimLost] = count("list_requests_lost") + count("list_datagrams_lost") +
                count("requests_lost") + count("replies_lost") + count("requests_rate_limited");
  return f;
}

}  // namespace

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
  RunFiles files;
  if (Status opened = openRunFiles(directory, condition.pausedReader, files, result.notes);
      !opened.ok()) {
    result.error = opened.error;
    return result;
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

  // A second run's servers are those of its first run, on the same port.
  std::vector<std::string> simExtra;
  std::optional<double> firstRunCpu;
  if (scenario.start != Start::kFirst) {
    Result<FirstRun> first = runFirstRun(settings, condition, scenario, directory, dropTo,
                                         files.devNull.get(), files.simErr.get(), result.notes);
    if (!first.ok()) {
      result.error = first.error + " (see " + directory + "/sim.stderr)";
      return result;
    }
    simExtra = {"--server-port", first.value.serverPort};
    firstRunCpu = first.value.cpuSeconds;
  }
  std::string master;
  if (scenario.start == Start::kSecondMasterDown) {
    Result<std::string> down = unusedLoopbackPort();
    if (!down.ok()) {
      result.error = down.error;
      return result;
    }
    master = down.value;
  }

  const std::uint64_t rcvbufBefore = rcvbufErrors();
  Result<Sim> simStarted = startSim(settings, scenario, simExtra, summaryPath, files.devNull.get(),
                                    files.simErr.get(), result.notes);
  if (!simStarted.ok()) {
    result.error = simStarted.error + " (see " + directory + "/sim.stderr)";
    return result;
  }
  const pid_t simPid = simStarted.value.pid;
  int simStatus = 0;
  rusage simUsage{};
  if (master.empty()) {
    master = simStarted.value.ready.master;
  }

  Launch run;
  run.argv = clientCommand(settings.binaries, scenario, client, mode, master);
  run.directory = directory;
  run.in = files.devNull.get();
  run.out = condition.pausedReader ? files.clientOutPipe.get() : files.clientOut.get();
  run.err = files.terminal.ok() ? files.terminal.value.slave.get() : files.clientErrFile.get();
  run.cpu = kClientCpu;
  run.dropTo = dropTo;
  const Nanos startedAt = monotonicNow();
  Started clientStarted = startChild(run);
  files.clientOutPipe.reset();  // the client holds the only write end: its end is the reader's EOF
  if (clientStarted.pid < 0) {
    reapBefore(simPid, monotonicNow(), simStatus, simUsage);
    result.error = clientStarted.error;
    return result;
  }
  result.notes.insert(result.notes.end(), clientStarted.notes.begin(), clientStarted.notes.end());

  PacedReader reader;
  if (condition.pausedReader) {
    Status started = startPacedReader(reader, files.readerEnd.get(), files.clientOut.get(),
                                      startedAt + kReaderDelay, startedAt + 2 * kClientTimeout);
    if (!started.ok()) {
      reapBefore(clientStarted.pid, monotonicNow(), simStatus, simUsage);
      reapBefore(simPid, monotonicNow(), simStatus, simUsage);
      result.error = started.error;
      return result;
    }
  }

  const int terminalMaster = files.terminal.ok() ? files.terminal.value.master.get() : -1;
  Watched watched = watchClient(clientStarted.pid, startedAt, terminalMaster);
  if (watched.killed) {
    result.notes.push_back(label + " killed after " + std::to_string(kClientTimeout / kSecond) +
                           " s");
  }
  std::string& errText = watched.errText;
  if (files.terminal.ok()) {
    drainTerminalToEnd(files.terminal.value.master.get(), errText);
    files.terminal.value.slave.reset();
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
  if (!(WIFEXITED(watched.status) && WEXITSTATUS(watched.status) == 0)) {
    result.notes.push_back(label + " " + describeStatus(watched.status));
  }
  if (!watched.socket.seen) {
    result.notes.push_back(label + ": its socket was never seen in /proc/net/udp{,6}");
  }

  if (!stopSim(simPid, simStatus, simUsage)) {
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
  if (!summary.contains("replies_in_window")) {
    result.error = "simnet wrote no summary (" + describeStatus(simStatus) + "; see " + directory +
                   "/sim.stderr)";
    return result;
  }
  std::uint64_t printed = countPrinted(directory + "/stdout", client, mode);
  result.figures =
      figuresOf(summary, printed, watched, startedAt, rcvbufAfter - rcvbufBefore, client);
  result.figures[kFirstRunCpuSeconds] = firstRunCpu ? *firstRunCpu : std::nan("");
  result.figures[kToFirstRun] =
      firstRunCpu && *firstRunCpu > 0 ? result.figures[kCpuSeconds] / *firstRunCpu : std::nan("");
  result.ran = true;
  if (settings.keep) {
    result.notes.push_back(label + " run kept in " + directory);
  } else {
    removeRunDirectory(directory);
  }
  return result;
}

}  // namespace scale_bench
