// serverlist: asks a game's master server for its servers, queries each of them and prints
// every status reply that arrives within the read window.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cache/cache_file.h"
#include "common/clock.h"
#include "common/endpoint.h"
#include "common/known_servers.h"
#include "common/siphash.h"
#include "common/unique_fd.h"
#include "net/list_sockets.h"
#include "net/receive_queue.h"
#include "net/udp_socket.h"
#include "output/json_report.h"
#include "output/output_queue.h"
#include "output/report.h"
#include "output/writer.h"
#include "protocol/datagram.h"
#include "query/engine.h"
#include "query/receiver.h"
#include "run/command_line.h"
#include "run/reply_output.h"
#include "run/summary.h"

namespace {

// The exit status of a run in which a server named with --server or --server-file did not
// answer.
constexpr int kSomeServerSilent = 3;

int fatal(const std::string& message) {
  std::fprintf(stderr, "serverlist: %s\n", message.c_str());
  return 2;
}

// An argument that names no usable master may be the user guessing at an option.
int usageError(const std::string& message) {
  std::fprintf(stderr, "serverlist: %s\nTry 'serverlist --help'.\n", message.c_str());
  return 2;
}

// Help that could not be written (serverlist --help >/dev/full) is not a success.
int print(const std::string& text) {
  if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
    return fatal("cannot write to standard output: " + std::string(std::strerror(errno)));
  }
  return 0;
}

// Runs `work` on a thread; what it throws is kept for the caller, since a worker that dies of
// an exception would otherwise abort the program.
template <typename Work>
std::jthread startWorker(std::exception_ptr& failure, Work work) {
  return std::jthread([&failure, work = std::move(work)]() mutable {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
  });
}

// The terminal's width in columns, for the --brief table; nothing for a pipe or a file.
std::optional<std::size_t> terminalWidth(int fd) {
  winsize size{};
  if (::isatty(fd) != 1 || ::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) {
    return std::nullopt;
  }
  return size.ws_col;
}

// Until `deadline`, or until `receiverEnded` is ready, rewrites one line on standard error with
// the count of servers that have answered so far; the line is cleared at the end, for the
// summary or the --brief table to take its place.
void showProgress(KnownServers& known, const QueryEngine& engine, Deadline deadline,
                  const std::future<void>& receiverEnded) {
  constexpr auto kEvery = std::chrono::milliseconds(250);
  for (auto now = std::chrono::steady_clock::now(); now < deadline;
       now = std::chrono::steady_clock::now()) {
    if (receiverEnded.wait_until(std::min(deadline, now + kEvery)) == std::future_status::ready) {
      break;
    }
    std::size_t answered = 0;
    {
      std::lock_guard<std::mutex> lock(known.mutex);
      answered = engine.counts.answered;
    }
    std::fprintf(stderr, "\rserverlist: %zu servers answered so far", answered);
  }
  std::fputs("\r\x1B[K", stderr);
}

// What a run ends with: its counts for the summary line and the JSON summary.
RunCounts countRun(const CommandLine& options, const QueryEngine& engine,
                   const ReceiveTotals& received, const LoadTotals& loaded) {
  const QueryCounts query = finalCounts(engine);
  RunCounts counts;
  counts.answered = query.answered + received.unasked;
  counts.listed = query.listed;
  counts.remembered = query.remembered + loaded.keptAsWritten;
  for (const MasterState& master : engine.masters) {
    counts.masters.push_back(
        MasterSummary{master.text, master.datagrams > 0,
                      engine.masters.size() == 1 ? query.listed : master.listed});
    counts.masterAnswered = counts.masterAnswered || master.datagrams > 0;
  }
  counts.direct = options.direct() ? query.named : 0;
  counts.drops = received.drops;
  counts.listedBeyondLimit = query.beyondListLimit;
  counts.cacheCutShort = loaded.cutShort;
  counts.unanswered = query.unanswered;
  counts.mostRequests = query.mostRequests;
  counts.requests = query.requests;
  return counts;
}

// The run after setup: the receiver and the writer on threads of their own, the cache's servers
// handed to the engine, the views finished, the save and the summary. Returns the exit status.
int run(const CommandLine& options, const UdpSocket& socket, QueryEngine& engine,
        const HashKey& hashKey, Deadline deadline) {
  // The receiver sends what the engine says is due, the list requests first, so that it is
  // receiving when the replies come back, all at once on a fast network; the writer hands the
  // reports to standard output as fast as its reader takes them, and the cache is saved once the
  // window is over without waiting for a reader that is not reading. Servers named with --server
  // are a run of their own: no master, no cache.
  const bool withCache = !options.direct();
  KnownServers known(hashKey);
  OutputQueue output(kPendingOutputLimit);
  std::exception_ptr writerFailure;
  std::exception_ptr receiverFailure;
  WriteOutcome written;
  std::jthread writer =
      startWorker(writerFailure, [&] { written = writeOutput(output, STDOUT_FILENO); });
  // On every way out the writer is told that nothing more comes, after the receiver (declared
  // below, so destroyed first) has been joined.
  struct CloseOutput {
    OutputQueue& queue;
    ~CloseOutput() { closeOutput(queue); }
  } closeOnExit{output};

  const bool outputIsTerminal = ::isatty(STDOUT_FILENO) == 1;
  ReplyOutput replies;
  replies.mode = options.mode;
  // Control characters from a server must not act on the user's terminal.
  replies.target = outputIsTerminal ? ReportTarget::kTerminal : ReportTarget::kFileOrPipe;
  replies.filter = options.filter;
  replies.rowSenders = ServerTable(hashKey);
  const ReplyRenderer render = [&replies](const StatusReply& reply, std::string& out) {
    renderReply(replies, reply, out);
  };
  if (!withCache) {
    finishRemembered(engine);  // no cache: no remembered servers will come
  }

  // 1. Ask and receive.
  ReceiveTotals received;
  std::promise<Status> firstSent;
  std::future<Status> firstSentFuture = firstSent.get_future();
  // Ready when the receiver has ended, however it ended: a direct query may end early.
  std::promise<void> receiving;
  const std::future<void> receiverEnded = receiving.get_future();
  std::jthread receiver =
      startWorker(receiverFailure, [&, receiving = std::move(receiving)]() mutable {
        received = receiveResponses(socket, known, engine, deadline, render, output, firstSent);
        receiving.set_value();
      });
  if (const Status sent = firstSentFuture.get(); !sent.ok()) {
    return usageError(sent.error);
  }

  // 2. Hand the cache's servers to the engine, while the receiver asks them and reads. Look-ups
  // end at the window; only the rest of a long file is read past it.
  LoadTotals loaded;
  if (withCache) {
    loaded = loadServerCache(known, engine, deadline);
  }

  // 3. Someone watching a terminal sees the answers counted while the reports go to a pipe or
  // a file, or while the --brief table waits for the window's end.
  const bool watched = ::isatty(STDERR_FILENO) == 1;
  if (watched && (!outputIsTerminal || options.mode == OutputMode::kBrief)) {
    showProgress(known, engine, deadline, receiverEnded);
  }
  receiver.join();
  if (receiverFailure) {
    std::rethrow_exception(receiverFailure);
  }

  // 4. What the views print at the end, as soon as the window has closed: the --brief table,
  // and with --unanswered the servers that never answered.
  std::string text;
  const std::vector<Unanswered> unanswered =
      options.unanswered ? unansweredServers(engine) : std::vector<Unanswered>{};
  finishReplies(replies, options.sort,
                BriefLayout{terminalWidth(STDOUT_FILENO), useColor(options.color, outputIsTerminal),
                            options.filter.player.has_value()},
                unanswered, text);
  queueOutput(output, text);

  // 5. Save the cache and count the run.
  RunCounts counts = countRun(options, engine, received, loaded);
  if (withCache) {
    counts.cacheError = saveServerCache(known, kCacheFileName).error;
  }
  // Drops after the window count too: the socket is open until here.
  if (Result<QueueState> queue = receiveQueueState(socket); queue.ok()) {
    counts.drops = std::max<std::uint64_t>(counts.drops, queue.value.drops);
  }
  if (options.mode == OutputMode::kJson) {
    RunSummary summary;
    summary.answered = counts.answered;
    summary.listed = counts.listed;
    summary.remembered = counts.remembered;
    summary.masterAnswered = counts.masterAnswered;
    summary.dropped = counts.drops;
    summary.cacheSaved = withCache && counts.cacheError.empty();
    summary.unanswered = counts.unanswered;
    summary.requests = counts.requests;
    summary.masters = counts.masters;
    appendJsonSummary(summary, text);
    queueOutput(output, text);
  }

  // 6. Let the writer finish, and tell.
  closeOutput(output);
  writer.join();
  if (writerFailure) {
    std::rethrow_exception(writerFailure);
  }
  // Every thread that used the queue has ended.
  counts.reportsNotPrinted = output.droppedReports;
  // For a person watching, never for a script reading standard error.
  if (watched) {
    std::fputs(summaryLine(counts).c_str(), stderr);
  }
  if (written.error != 0) {
    std::fprintf(stderr, "serverlist: cannot write the reports to standard output: %s\n",
                 std::strerror(written.error));
    return 1;
  }
  // For a script that asks whether its servers are up.
  const QueryCounts query = finalCounts(engine);
  return options.direct() && query.namedAnswered < query.named ? kSomeServerSilent : 0;
}

// The endpoint that `text` names, or the usage error that says why it names none. `what` is
// "master" or "server".
Result<Endpoint> usableEndpoint(const std::string& text, const char* what) {
  const std::string quoted = std::string(what) + " '" + text + "'";
  if (text.empty()) {
    return Result<Endpoint>::failure("invalid " + quoted + ": no host and port");
  }
  // Text that is no host:port at all is told apart from a name that does not resolve.
  if (Result<EndpointText> parsed = parseEndpointText(text); !parsed.ok()) {
    return Result<Endpoint>::failure("invalid " + quoted + ": " + parsed.error);
  }
  Result<Endpoint> endpoint = resolveEndpoint(text);
  if (!endpoint.ok()) {
    return Result<Endpoint>::failure("cannot resolve " + quoted + ": " + endpoint.error);
  }
  if (endpoint.value.port() == 0) {
    return Result<Endpoint>::failure("invalid " + quoted + ": port 0 takes no datagrams");
  }
  return endpoint;
}

// Servers files hold a few thousand lines; a bound keeps /dev/zero from filling the memory.
constexpr std::size_t kMostServerFileBytes = std::size_t{16} << 20;

// The text of the --server-file `name`, "-" being standard input.
Result<std::string> readServerFile(const std::string& name) {
  using R = Result<std::string>;
  UniqueFd opened;
  int fd = STDIN_FILENO;
  if (name != "-") {
    opened.reset(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!opened.valid()) {
      return R::failure("cannot open the server file '" + name + "': " + std::strerror(errno));
    }
    fd = opened.get();
  }
  std::string text;
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return R::failure("cannot read the server file '" + name + "': " + std::strerror(errno));
    }
    if (got == 0) {
      return R::success(std::move(text));
    }
    if (text.size() + static_cast<std::size_t>(got) > kMostServerFileBytes) {
      return R::failure("the server file '" + name + "' is larger than " +
                        std::to_string(kMostServerFileBytes >> 20) + " MiB");
    }
    text.append(chunk, static_cast<std::size_t>(got));
  }
}

// The servers to ask directly: each --server, then each line of the --server-file. Their texts
// have been checked; a name that does not resolve is a usage error that says where it stands.
Result<std::vector<Endpoint>> namedServers(const CommandLine& commandLine) {
  using R = Result<std::vector<Endpoint>>;
  std::vector<Endpoint> servers;
  for (const std::string& text : commandLine.servers) {
    Result<Endpoint> server = usableEndpoint(text, "server");
    if (!server.ok()) {
      return R::failure(server.error);
    }
    servers.push_back(server.value);
  }
  if (commandLine.serverFile.empty()) {
    return R::success(std::move(servers));
  }
  const std::string& name = commandLine.serverFile;
  const std::string shownName = name == "-" ? "(standard input)" : name;
  const Result<std::string> text = readServerFile(name);
  if (!text.ok()) {
    return R::failure(text.error);
  }
  const Result<std::vector<ServerLine>> lines = parseServerFile(text.value, shownName);
  if (!lines.ok()) {
    return R::failure(lines.error);
  }
  if (lines.value.empty()) {
    return R::failure("the server file '" + name + "' names no server");
  }
  for (const ServerLine& line : lines.value) {
    Result<Endpoint> server = usableEndpoint(line.text, "server");
    if (!server.ok()) {
      return R::failure(shownName + ':' + std::to_string(line.line) + ": " + server.error);
    }
    servers.push_back(server.value);
  }
  return R::success(std::move(servers));
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away (serverlist | head) makes writes fail, which the writer notes; it
  // must not end the run before the cache is saved.
  std::signal(SIGPIPE, SIG_IGN);

  const Result<CommandLine> parsed =
      parseCommandLine(argc, argv, SERVERLIST_DEFAULT_MASTER, std::getenv("NO_COLOR"));
  if (!parsed.ok()) {
    return usageError(parsed.error);
  }
  const CommandLine& commandLine = parsed.value;
  switch (commandLine.action) {
    case CommandLine::Action::kHelp:
      return print(usageText(SERVERLIST_DEFAULT_MASTER));
    case CommandLine::Action::kVersion:
      return print(versionText(SERVERLIST_VERSION));
    case CommandLine::Action::kQuery:
      break;
  }

  // Whom to ask first: the masters, or the servers named instead of them.
  std::vector<Endpoint> masters;
  for (const std::string& text : commandLine.masters) {
    Result<Endpoint> master = usableEndpoint(text, "master");
    if (!master.ok()) {
      return usageError(master.error);
    }
    masters.push_back(master.value);
  }
  Result<std::vector<Endpoint>> servers = namedServers(commandLine);
  if (!servers.ok()) {
    return usageError(servers.error);
  }

  Result<UdpSocket> socket = openUdpSocket();
  if (!socket.ok()) {
    return fatal("cannot open a UDP socket: " + socket.error);
  }
  const Deadline deadline = std::chrono::steady_clock::now() + commandLine.window;
  // Before the list request, so the queue is large before the first reply; a smaller queue
  // only risks losing replies, so a failure is not fatal.
  setReceiveBufferSize(socket.value, kSocketReceiveQueue);
  // Without them the list is cut where the queue is full; with one socket the run still works.
  if (!masters.empty() && pacesRequests(socket.value)) {
    addListSockets(socket.value, kListSockets, kSocketReceiveQueue);
  }
  if (commandLine.mode != OutputMode::kReport) {
    enableReceiveTimes(socket.value);  // without it there is no ping, and nothing else is lost
  }

  QuerySettings settings;
  settings.window = deadline;
  settings.retries = commandLine.retries;
  settings.pacer = pacerFor(socket.value);
  // The tables' hash is keyed anew for each run, so that no sender can choose colliding keys.
  const HashKey hashKey = randomHashKey();
  QueryEngine engine = makeQueryEngine(settings, hashKey);
  for (const Endpoint& master : masters) {
    addMaster(engine, master);
  }
  for (const Endpoint& server : servers.value) {
    addNamedServer(engine, server);
  }

  try {
    return run(commandLine, socket.value, engine, hashKey, deadline);
  } catch (const std::system_error& error) {
    return fatal(std::string("cannot start a thread: ") + error.what());
  } catch (const std::bad_alloc&) {
    return fatal("out of memory");
  } catch (const std::exception& error) {
    return fatal(error.what());
  }
}
