// serverlist: asks a game's master server for its servers, queries each of them and prints
// every status reply that arrives within the read window.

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
#include "common/constants.h"
#include "common/endpoint.h"
#include "common/known_servers.h"
#include "common/output_queue.h"
#include "common/siphash.h"
#include "output/json_report.h"
#include "output/writer.h"
#include "protocol/datagram.h"
#include "protocol/receiver.h"
#include "protocol/report.h"
#include "protocol/udp_socket.h"
#include "query/engine.h"
#include "run/command_line.h"
#include "run/reply_output.h"
#include "run/summary.h"

namespace {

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

// Until `deadline`, rewrites one line on standard error with the count of servers that have
// answered so far; the line is cleared at the end, for the summary to take its place.
void showProgress(KnownServers& known, const QueryEngine& engine, Deadline deadline) {
  constexpr auto kEvery = std::chrono::milliseconds(250);
  for (auto now = std::chrono::steady_clock::now(); now < deadline;
       now = std::chrono::steady_clock::now()) {
    std::this_thread::sleep_until(std::min(deadline, now + kEvery));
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
  counts.masterAnswered =
      std::any_of(engine.masters.begin(), engine.masters.end(),
                  [](const MasterState& master) { return master.datagrams > 0; });
  counts.direct = options.servers.size();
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
  const bool withCache = options.servers.empty();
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
  std::jthread receiver = startWorker(receiverFailure, [&] {
    received = receiveResponses(socket, known, engine, deadline, render, output, firstSent);
  });
  if (const Status sent = firstSentFuture.get(); !sent.ok()) {
    return usageError("cannot send the list request to master '" + options.master +
                      "': " + sent.error);
  }

  // 2. Hand the cache's servers to the engine, while the receiver asks them and reads. Look-ups
  // end at the window; only the rest of a long file is read past it.
  LoadTotals loaded;
  if (withCache) {
    loaded = loadServerCache(known, engine, deadline);
  }

  // 3. Someone watching a terminal while the reports go to a pipe or a file sees them counted.
  const bool watched = ::isatty(STDERR_FILENO) == 1;
  if (watched && !outputIsTerminal) {
    showProgress(known, engine, deadline);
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
  finishReplies(
      replies, options.sort,
      BriefLayout{terminalWidth(STDOUT_FILENO), useColor(options.color, outputIsTerminal)},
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
  return 0;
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

  // Whom to ask first: the master, or the servers named instead of it.
  std::vector<Endpoint> masters;
  std::vector<Endpoint> servers;
  if (commandLine.servers.empty()) {
    Result<Endpoint> master = usableEndpoint(commandLine.master, "master");
    if (!master.ok()) {
      return usageError(master.error);
    }
    masters.push_back(master.value);
  }
  for (const std::string& text : commandLine.servers) {
    Result<Endpoint> server = usableEndpoint(text, "server");
    if (!server.ok()) {
      return usageError(server.error);
    }
    servers.push_back(server.value);
  }

  Result<UdpSocket> socket = openUdpSocket();
  if (!socket.ok()) {
    return fatal("cannot open a UDP socket: " + socket.error);
  }
  const Deadline deadline = std::chrono::steady_clock::now() + kReadWindow;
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
  for (const Endpoint& server : servers) {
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
