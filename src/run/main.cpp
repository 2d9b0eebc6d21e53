// serverlist: asks a game's master server for its servers, queries each of them and prints
// every status reply that arrives within the read window.

#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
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
#include "common/call_error.h"
#include "common/clock.h"
#include "common/endpoint.h"
#include "common/known_servers.h"
#include "common/siphash.h"
#include "common/unique_fd.h"
#include "net/list_sockets.h"
#include "net/receive_queue.h"
#include "net/udp_socket.h"
#include "output/output_queue.h"
#include "output/report.h"
#include "output/writer.h"
#include "query/engine.h"
#include "query/receiver.h"
#include "query/run_state.h"
#include "run/command_line.h"
#include "run/summary.h"
#include "run/views.h"
#include "run/whom_to_ask.h"

namespace {

// The exit status of a run in which a master, or a server named with --server or --server-file,
// did not answer.
constexpr int kSomeServerSilent = 3;

// The signals that stop a run: the view still ends and the cache is saved.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// What ends a run before its window closes, each a descriptor that the receive wait watches: a
// signalfd of the stop signals, which every thread blocks (so no handler and no state of its own
// is needed), and an eventfd that the writer adds to once the reader of the output has gone.
struct RunStops {
  UniqueFd signals;
  UniqueFd readerGone;
  int signal = 0;  // the stop signal taken, once one came

  StopFds fds() const { return {signals.get(), readerGone.get()}; }
};

Result<RunStops> openRunStops() {
  const sigset_t set = stopSignals();
  RunStops stops;
  stops.signals.reset(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!stops.signals.valid()) {
    return Result<RunStops>::failure(callError("signalfd"));
  }
  stops.readerGone.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!stops.readerGone.valid()) {
    return Result<RunStops>::failure(callError("eventfd"));
  }
  return Result<RunStops>::success(std::move(stops));
}

// Takes a stop signal that came, once. From then on a second SIGINT ends the process at once, by
// its default action: the cache is replaced by a rename, so a save cut short leaves the old one.
void takeStopSignal(RunStops& stops) {
  signalfd_siginfo info{};
  if (stops.signal != 0 || ::read(stops.signals.get(), &info, sizeof info) != sizeof info) {
    return;
  }
  stops.signal = static_cast<int>(info.ssi_signo);
  if (stops.signal == SIGINT) {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);  // in this thread, the one left to take it
  }
}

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
void showProgress(RunState& shared, Deadline deadline, const std::future<void>& receiverEnded) {
  constexpr auto kEvery = std::chrono::milliseconds(250);
  for (auto now = std::chrono::steady_clock::now(); now < deadline;
       now = std::chrono::steady_clock::now()) {
    if (receiverEnded.wait_until(std::min(deadline, now + kEvery)) == std::future_status::ready) {
      break;
    }
    std::fprintf(stderr, "\rserverlist: %zu servers answered so far",
                 static_cast<std::size_t>(shared.answeredSoFar()));
  }
  std::fputs("\r\x1B[K", stderr);
}

// Each master once, with both of its list requests: it answered when either was answered (a
// master that does not know the extended request leaves it unanswered), and its lists are
// those of both, whose servers are of different families.
std::vector<MasterSummary> masterSummaries(const QueryEngine& engine, const QueryCounts& query) {
  std::vector<MasterSummary> masters;
  for (const MasterState& master : engine.masters) {
    auto same = std::find_if(masters.begin(), masters.end(), [&](const MasterSummary& seen) {
      return seen.address == master.text;
    });
    if (same == masters.end()) {
      masters.push_back(MasterSummary{master.text, false, 0});
      same = masters.end() - 1;
    }
    same->answered = same->answered || master.datagrams > 0;
    same->listed += master.listed;
  }
  if (masters.size() == 1) {
    masters.front().listed = query.listed;
  }
  return masters;
}

// What a run ends with: its account for the summary line and the view's summary.
RunSummary countRun(const CommandLine& options, const QueryEngine& engine,
                    const ReceiveTotals& received, const LoadTotals& loaded) {
  const QueryCounts query = finalCounts(engine);
  RunSummary summary;
  // A sender not asked counts once, and only while its reply is printed: a flood of forged
  // senders is not a flood of servers.
  summary.answered = query.answered + query.unaskedPrinted;
  summary.listed = query.listed;
  summary.remembered = query.remembered + loaded.keptAsWritten;
  summary.masters = masterSummaries(engine, query);
  for (const MasterSummary& master : summary.masters) {
    summary.masterAnswered = summary.masterAnswered || master.answered;
  }
  summary.direct = options.direct() ? query.named : 0;
  summary.dropped = received.drops;
  summary.listedBeyondLimit = query.beyondListLimit;
  summary.listedNoServer = query.refusedNoServer;
  summary.listedTooNear = query.refusedTooNear;
  summary.listedCrowded = query.refusedCrowded;
  summary.mostPerAddress = engine.settings.mostPerAddress;
  summary.unsent = query.unsent;
  summary.cacheCutShort = loaded.cutShort;
  summary.cacheLinesTooLong = loaded.tooLong;
  summary.unanswered = query.unanswered;
  summary.mostRequests = query.mostRequests;
  summary.requests = query.requests;
  summary.repliesNotPrinted = query.notPrinted;
  return summary;
}

// The writer on a thread of its own: it hands the reports to standard output as fast as its
// reader takes them. However the run ends, the writer is told that nothing more comes, after the
// threads that queue output (made after it) have been joined.
struct WriterThread {
  OutputQueue queue{kPendingOutputLimit};
  std::exception_ptr failure;
  WriteOutcome written;
  std::jthread thread;  // last: joined before the rest goes

  explicit WriterThread(int readerGone)
      : thread(startWorker(failure, [this, readerGone] {
          written = writeOutput(queue, STDOUT_FILENO, readerGone);
        })) {}
  WriterThread(const WriterThread&) = delete;
  WriterThread& operator=(const WriterThread&) = delete;
  ~WriterThread() { closeOutput(queue); }
};

// Tells the writer that nothing more comes and waits until it has written everything, or until
// its reader went away.
WriteOutcome finishWriting(WriterThread& writer) {
  closeOutput(writer.queue);
  writer.thread.join();
  if (writer.failure) {
    std::rethrow_exception(writer.failure);
  }
  return writer.written;
}

// The run's seam with the receiver (ReplySeam): the view renders each reply of a batch, and the
// batch's reports are handed to the writer together; past the window, output that finds no room
// is dropped rather than waited for.
struct ReplyPrinting {
  const View& view;
  ViewState& state;
  OutputQueue& output;
  Deadline deadline;
  std::string text{};  // reused
};

void printReplies(ReplyPrinting& printing, const std::vector<StatusReply>& replies) {
  std::size_t reports = 0;
  for (const StatusReply& reply : replies) {
    const std::size_t before = printing.text.size();
    printing.view.reply(printing.state, reply, printing.text);
    reports += printing.text.size() > before ? 1 : 0;
  }
  queueOutput(printing.output, printing.text, printing.deadline, reports);
}

// The receiver on a thread of its own, sending and receiving until the window closes.
struct ReceiverThread {
  std::exception_ptr failure;
  std::promise<Status> firstSent;  // whether the first list requests went
  std::future<Status> firstSentFuture = firstSent.get_future();
  std::future<void> ended;  // ready when the receiver has ended, however it ended
  ReceiveTotals totals;
  std::jthread thread;  // last: joined before the rest goes

  ReceiverThread(const UdpSocket& socket, RunState& shared, Deadline deadline, ReplySeam seam,
                 StopFds stops) {
    std::promise<void> ending;
    ended = ending.get_future();
    thread = startWorker(failure, [this, &socket, &shared, deadline, seam = std::move(seam),
                                   ending = std::move(ending), stops]() mutable {
      totals = receiveResponses(socket, shared, deadline, seam, firstSent, stops);
      ending.set_value();
    });
  }
  ReceiverThread(const ReceiverThread&) = delete;
  ReceiverThread& operator=(const ReceiverThread&) = delete;
  ~ReceiverThread() = default;
};

ReceiveTotals finishReceiving(ReceiverThread& receiver) {
  receiver.thread.join();
  if (receiver.failure) {
    std::rethrow_exception(receiver.failure);
  }
  return receiver.totals;
}

// What the window brought.
struct Queried {
  ReceiveTotals received;
  LoadTotals loaded;
};

// Someone watching a terminal sees the answers counted while the reports go to a pipe or a file,
// or while the view prints nothing before the window's end.
bool showsProgress(const View& view) {
  return ::isatty(STDERR_FILENO) == 1 &&
         (::isatty(STDOUT_FILENO) != 1 || !view.printsAsRepliesCome);
}

// Asks and receives until the window closes, or until a direct query has nothing left to wait
// for: the receiver on a thread of its own, sending what the engine says is due, the list
// requests first, so that it is receiving when the replies come back, all at once on a fast
// network; meanwhile the cache's servers are handed to the engine. Fails when no list request
// could be sent.
Status askAndReceive(const CommandLine& options, const UdpSocket& socket, RunState& shared,
                     ReplyPrinting& printing, Deadline deadline, StopFds stops, Queried& queried) {
  ReceiverThread receiver(
      socket, shared, deadline,
      [&printing](const std::vector<StatusReply>& replies) { printReplies(printing, replies); },
      stops);
  if (Status sent = receiver.firstSentFuture.get(); !sent.ok()) {
    return sent;
  }
  // Look-ups end at the window; only the rest of a long file is read past it.
  if (!options.direct()) {
    queried.loaded = loadServerCache(shared, deadline);
  }
  if (showsProgress(*options.view)) {
    showProgress(shared, deadline, receiver.ended);
  }
  queried.received = finishReceiving(receiver);
  return Status::success();
}

// What the views print once the window has closed.
ViewEnd viewEnd(const CommandLine& options, const QueryEngine& engine, bool outputIsTerminal) {
  ViewEnd end;
  end.sort = options.sort;
  end.layout = BriefLayout{terminalWidth(STDOUT_FILENO), useColor(options.color, outputIsTerminal)};
  if (options.unanswered) {
    end.unanswered = unansweredServers(engine);
  }
  return end;
}

// What did not go as asked, for a script as for a person: each master that did not answer, and
// a cache that was not saved. True when a master did not answer.
bool tellFailures(const QueryEngine& engine, const RunSummary& summary) {
  bool masterSilent = false;
  // A master is asked for a list of each family; one that answers either has answered, since a
  // master that does not know the extended request stays silent to it.
  for (const MasterSummary& master : summary.masters) {
    if (master.answered) {
      continue;
    }
    unsigned requests = 0;
    for (const MasterState& state : engine.masters) {
      requests += state.text == master.address ? state.requests : 0;
    }
    std::fprintf(stderr, "serverlist: master %s did not answer (%u list request%s)\n",
                 master.address.c_str(), requests, requests == 1 ? "" : "s");
    masterSilent = true;
  }
  if (!summary.cacheError.empty()) {
    std::fprintf(stderr, "serverlist: cache not saved: %s\n", summary.cacheError.c_str());
  }
  return masterSilent;
}

// The exit status once the output is written, and the summary line for a person watching. A run
// stopped by a signal ends with 128 and the signal's number, whatever else happened.
int finish(const CommandLine& options, const QueryEngine& engine, const RunSummary& summary,
           const std::string& receiveFailure, const WriteOutcome& written, bool serverNotLookedUp,
           int stopSignal) {
  const bool masterSilent = tellFailures(engine, summary);
  // For a person watching, never for a script reading standard error.
  if (::isatty(STDERR_FILENO) == 1) {
    std::fputs(summaryLine(summary).c_str(), stderr);
  }
  constexpr int kBySignal = 128;
  if (stopSignal != 0) {
    return kBySignal + stopSignal;
  }
  // What came before is printed and saved, but the run did not hear its whole window.
  if (!receiveFailure.empty()) {
    return fatal("receiving stopped before the window closed: " + receiveFailure);
  }
  if (written.error != 0) {
    std::fprintf(stderr, "serverlist: cannot write the reports to standard output: %s\n",
                 std::strerror(written.error));
    return 1;
  }
  // For a script that asks whether its servers are up.
  const QueryCounts query = finalCounts(engine);
  // A server whose name could not be looked up did not answer either.
  const bool silent = query.namedAnswered < query.named || serverNotLookedUp;
  return (options.direct() && silent) || masterSilent ? kSomeServerSilent : 0;
}

// How the view renders for this run's standard output. Control characters from a server must not
// act on the user's terminal.
ViewState viewState(const CommandLine& options, const HashKey& hashKey, bool outputIsTerminal) {
  ViewState state;
  state.target = outputIsTerminal ? ReportTarget::kTerminal : ReportTarget::kFileOrPipe;
  state.filter = options.filter;
  state.rowSenders = ServerTable(hashKey);
  return state;
}

// As soon as the window has closed: the --brief table, the servers that never answered.
void printViewEnd(const CommandLine& options, const QueryEngine& engine, ViewState& state,
                  bool outputIsTerminal, OutputQueue& output) {
  if (options.view->atEnd != nullptr) {
    std::string text;
    options.view->atEnd(state, viewEnd(options, engine, outputIsTerminal), text);
    queueOutput(output, text);
  }
}

// The cache is saved once the window is over, without waiting for a reader that is not
// reading. Servers named with --server are a run of their own: no cache.
void saveCache(const CommandLine& options, const KnownServers& known, RunSummary& summary) {
  if (!options.direct()) {
    CacheSaveLock lock;
    summary.cacheError = saveServerCache(known, kCacheFileName, &lock).error;
    summary.cacheSaved = summary.cacheError.empty();
    summary.cacheUnlocked = lock.notTaken;
  }
}

// Drops after the window count too: the socket is open until here.
void countLateDrops(const UdpSocket& socket, RunSummary& summary) {
  if (Result<QueueState> queue = receiveQueueState(socket); queue.ok()) {
    summary.dropped = std::max<std::uint64_t>(summary.dropped, queue.value.drops);
  }
}

void printViewSummary(const View& view, const RunSummary& summary, OutputQueue& output) {
  if (view.summary != nullptr) {
    std::string text;
    view.summary(summary, text);
    queueOutput(output, text);
  }
}

// The run after setup, in its steps. Returns the exit status.
int run(const CommandLine& options, const UdpSocket& socket, RunState& shared,
        const HashKey& hashKey, Deadline deadline, bool serverNotLookedUp, RunStops& stops) {
  WriterThread writer(stops.readerGone.get());
  const bool outputIsTerminal = ::isatty(STDOUT_FILENO) == 1;
  ViewState state = viewState(options, hashKey, outputIsTerminal);
  if (options.direct()) {
    shared.finishRemembered();  // no cache: no remembered servers will come
  }
  ReplyPrinting printing{*options.view, state, writer.queue, deadline};
  Queried queried;
  if (Status asked =
          askAndReceive(options, socket, shared, printing, deadline, stops.fds(), queried);
      !asked.ok()) {
    return fatal(asked.error);
  }
  takeStopSignal(stops);
  // Every other thread has ended: the run's state is read without its lock from here on.
  const QueryEngine& engine = shared.engine();
  printViewEnd(options, engine, state, outputIsTerminal, writer.queue);
  RunSummary summary = countRun(options, engine, queried.received, queried.loaded);
  saveCache(options, shared.known(), summary);
  countLateDrops(socket, summary);
  printViewSummary(*options.view, summary, writer.queue);
  const WriteOutcome written = finishWriting(writer);
  summary.reportsNotPrinted = writer.queue.droppedReports;  // every thread that used it ended
  summary.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - (deadline - options.window));
  takeStopSignal(stops);  // one that came after the window counts too
  return finish(options, engine, summary, queried.received.failure, written, serverNotLookedUp,
                stops.signal);
}

// Opens the socket up to what the run needs. Each of these only helps, so each failure is
// ignored: without them replies may be lost to a small queue, or pings go missing, and the run
// still works.
void tuneSocket(UdpSocket& socket, bool withMasters, bool receiveTimes) {
  // Before the list request, so the queue is large before the first reply. Ignored: the pacer
  // follows the queue that was granted.
  static_cast<void>(setReceiveBufferSize(socket, kSocketReceiveQueue));
  // Without them the list is cut where the queue is full. Ignored: one socket still works.
  if (withMasters && grantedQueue(socket).small()) {
    static_cast<void>(addListSockets(socket, kListSockets, kSocketReceiveQueue));
  }
  // Ignored: without them there is no ping.
  if (receiveTimes) {
    static_cast<void>(enableReceiveTimes(socket));
  }
}

// The engine of a run, with whom it asks first.
QueryEngine makeEngine(const CommandLine& commandLine, const WhomToAsk& whom,
                       const UdpSocket& socket, Deadline deadline, const HashKey& hashKey) {
  QuerySettings settings;
  settings.window = deadline;
  settings.adaptive = !commandLine.retries.has_value();
  settings.retries = commandLine.retries.value_or(settings.retries);
  settings.wholeWindow = commandLine.wait;
  settings.game = commandLine.game;
  settings.families = commandLine.families;
  settings.mostPerAddress = commandLine.perAddress.value_or(settings.mostPerAddress);
  const GrantedQueue queue = grantedQueue(socket);
  settings.pacer = makePacer(queue.bytes, queue.wanted, std::chrono::steady_clock::now());
  QueryEngine engine = makeQueryEngine(settings, hashKey);
  for (const Endpoint& master : whom.masters) {
    addMaster(engine, master, commandLine.families);
  }
  for (const Endpoint& server : whom.servers) {
    addNamedServer(engine, server);
  }
  return engine;
}

// A run of the command line: whom to ask, the socket, the engine and the run itself. The window
// starts once the server file is read: the names are looked up in its first half, all at once,
// so that the other half is left to those that were; a master or server whose name was not
// looked up by then is named and not asked.
int query(const CommandLine& commandLine) {
  Result<NamedTexts> named = namedTexts(commandLine);
  if (!named.ok()) {
    return usageError(named.error);
  }
  // The hint at --help is for the command line; a file or a name is mended elsewhere.
  if (Status file = addServerFileTexts(commandLine, named.value); !file.ok()) {
    return fatal(file.error);
  }
  Result<RunStops> stops = openRunStops();
  if (!stops.ok()) {
    return fatal("cannot watch for signals: " + stops.error);
  }
  const Deadline start = std::chrono::steady_clock::now();
  const Deadline deadline = start + commandLine.window;
  const Result<WhomToAsk> whom = lookUpNamed(named.value, start + commandLine.window / 2,
                                             lookUpBothFamilies, commandLine.families);
  if (!whom.ok()) {
    return fatal(whom.error);
  }
  for (const std::string& message : whom.value.notLookedUp) {
    std::fprintf(stderr, "serverlist: %s\n", message.c_str());
  }
  if (!named.value.masters.empty() && whom.value.masters.empty()) {
    return fatal("no list request can be sent: no master could be looked up");
  }
  Result<UdpSocket> socket = openUdpSocket();
  if (!socket.ok()) {
    return fatal("cannot open a UDP socket: " + socket.error);
  }
  tuneSocket(socket.value, !whom.value.masters.empty(), commandLine.view->receiveTimes);
  // The tables' hash is keyed anew for each run, so that no sender can choose colliding keys.
  const HashKey hashKey = randomHashKey();
  RunState shared(makeEngine(commandLine, whom.value, socket.value, deadline, hashKey), hashKey);
  return run(commandLine, socket.value, shared, hashKey, deadline,
             whom.value.serversNotLookedUp > 0, stops.value);
}

}  // namespace

namespace {

// A standard descriptor that the caller closed keeps its number taken for the whole run, so that
// no descriptor of the run (the signal and stop descriptors, the socket) becomes standard output
// or error and gets the reports or the messages. /dev/null opened the other way round fails a
// write, or a read, with EBADF, as the closed descriptor did.
void holdClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // The lowest free number, which is `fd`: the ones below it are open.
      static_cast<void>(
          ::open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) | O_CLOEXEC));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  holdClosedStandardDescriptors();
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
  // Before any thread starts, so that every thread blocks them: the run reads them from its
  // signalfd instead (RunStops).
  const sigset_t stopping = stopSignals();
  pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
  // A look-up still out holds a detached thread, which the process does not wait for.
  try {
    return query(commandLine);
  } catch (const std::system_error& error) {
    return fatal(std::string("cannot start a thread: ") + error.what());
  } catch (const std::bad_alloc&) {
    return fatal("out of memory");
  } catch (const std::exception& error) {
    return fatal(error.what());
  }
}
