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
void showProgress(KnownServers& known, Deadline deadline) {
  constexpr auto kEvery = std::chrono::milliseconds(250);
  for (auto now = std::chrono::steady_clock::now(); now < deadline;
       now = std::chrono::steady_clock::now()) {
    std::this_thread::sleep_until(std::min(deadline, now + kEvery));
    std::size_t answered = 0;
    {
      std::lock_guard<std::mutex> lock(known.mutex);
      answered = known.runs.answered();
    }
    std::fprintf(stderr, "\rserverlist: %zu servers answered so far", answered);
  }
  std::fputs("\r\x1B[K", stderr);
}

// The run after setup: the workers, the save, the summary. Returns the exit status.
int run(const CommandLine& options, const UdpSocket& socket, const FirstRequests& first,
        Deadline deadline) {
  // The receiver sends the list request itself, so that it is receiving when the replies come
  // back, all at once on a fast network. The loader then queries the remembered servers while the
  // receiver handles the replies, and the writer hands the reports to standard output as fast as
  // its reader takes them. The loader may go on past the window on a long file; the cache is
  // saved once both workers are done, without waiting for a reader that is not reading. Servers
  // named with --server are a run of their own: no master, no cache.
  const bool withCache = first.servers.empty();
  // The tables' hash is keyed anew for each run, so that no sender can choose colliding keys.
  const HashKey hashKey = randomHashKey();
  KnownServers known(hashKey);
  OutputQueue output(kPendingOutputLimit);
  std::exception_ptr writerFailure;
  std::exception_ptr receiverFailure;
  std::exception_ptr loaderFailure;
  WriteOutcome written;
  std::jthread writer =
      startWorker(writerFailure, [&] { written = writeOutput(output, STDOUT_FILENO); });
  // On every way out the writer is told that nothing more comes, after the workers (declared
  // below, so destroyed first) have been joined.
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
  ReceiveTotals received;
  LoadTotals loaded;
  // The loader is started first and waits to hear of the list request: starting or waking a
  // thread while a near master's list pours into a small queue would take the processor from the
  // receiver. It is
  // declared before the promise, so that on a way out the promise goes first and a loader still
  // waiting for it ends.
  std::jthread loader;
  std::promise<Status> listSent;
  const std::shared_future<Status> listSentFuture = listSent.get_future().share();
  if (withCache) {
    loader = startWorker(loaderFailure, [&, sent = listSentFuture] {
      if (sent.get().ok()) {
        loaded = loadServerCache(known, socket, deadline);
      }
    });
  }
  std::jthread receiver = startWorker(receiverFailure, [&] {
    received = receiveResponses(socket, first, known, deadline, render, output, listSent);
  });
  if (const Status& sent = listSentFuture.get(); !sent.ok()) {
    return usageError("cannot send the list request to master '" + options.master +
                      "': " + sent.error);
  }
  // Someone watching a terminal while the reports go to a pipe or a file sees them counted.
  const bool watched = ::isatty(STDERR_FILENO) == 1;
  if (watched && !outputIsTerminal) {
    showProgress(known, deadline);
  }
  receiver.join();
  if (receiverFailure) {
    std::rethrow_exception(receiverFailure);
  }
  // The --brief table, as soon as the window has closed.
  std::string text;
  finishReplies(
      replies, options.sort,
      BriefLayout{terminalWidth(STDOUT_FILENO), useColor(options.color, outputIsTerminal)}, text);
  queueOutput(output, text);
  if (loader.joinable()) {
    loader.join();
  }
  if (loaderFailure) {
    std::rethrow_exception(loaderFailure);
  }

  RunCounts counts;
  if (withCache) {
    counts.cacheError = saveServerCache(known, kCacheFileName).error;
  }
  // Drops after the window count too: the socket is open until here.
  counts.drops = received.drops;
  if (Result<QueueState> queue = receiveQueueState(socket); queue.ok()) {
    counts.drops = std::max<std::uint64_t>(counts.drops, queue.value.drops);
  }
  counts.answered = known.runs.answered() + received.otherSenders;
  counts.listed = known.runs.listed();
  counts.remembered = loaded.remembered;
  counts.masterAnswered = received.masterAnswered;
  counts.direct = first.servers.size();
  counts.listedBeyondLimit = received.listedBeyondLimit;
  if (options.mode == OutputMode::kJson) {
    RunSummary summary;
    summary.answered = counts.answered;
    summary.listed = counts.listed;
    summary.remembered = counts.remembered;
    summary.masterAnswered = counts.masterAnswered;
    summary.dropped = counts.drops;
    summary.cacheSaved = withCache && counts.cacheError.empty();
    appendJsonSummary(summary, text);
    queueOutput(output, text);
  }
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

  FirstRequests first;
  if (commandLine.servers.empty()) {
    Result<Endpoint> master = usableEndpoint(commandLine.master, "master");
    if (!master.ok()) {
      return usageError(master.error);
    }
    first.master = master.value;
  }
  for (const std::string& text : commandLine.servers) {
    Result<Endpoint> server = usableEndpoint(text, "server");
    if (!server.ok()) {
      return usageError(server.error);
    }
    first.servers.push_back(server.value);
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
  if (first.servers.empty() && pacesRequests(socket.value)) {
    addListSockets(socket.value, kListSockets, kSocketReceiveQueue);
  }
  if (commandLine.mode != OutputMode::kReport) {
    enableReceiveTimes(socket.value);  // without it there is no ping, and nothing else is lost
  }

  try {
    return run(commandLine, socket.value, first, deadline);
  } catch (const std::system_error& error) {
    return fatal(std::string("cannot start a thread: ") + error.what());
  } catch (const std::bad_alloc&) {
    return fatal("out of memory");
  } catch (const std::exception& error) {
    return fatal(error.what());
  }
}
