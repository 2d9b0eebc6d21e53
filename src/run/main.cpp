// serverlist: asks a game's master server for its servers, queries each of them and prints
// every status reply that arrives within the read window.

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
#include <string>
#include <system_error>
#include <thread>

#include "cache/cache_file.h"
#include "common/clock.h"
#include "common/constants.h"
#include "common/endpoint.h"
#include "common/known_servers.h"
#include "common/output_queue.h"
#include "output/writer.h"
#include "protocol/datagram.h"
#include "protocol/receiver.h"
#include "protocol/report.h"
#include "protocol/udp_socket.h"
#include "run/command_line.h"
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

// The run after setup: the workers, the save, the summary. Returns the exit status.
int run(const UdpSocket& socket, const Endpoint& master, const std::string& masterText,
        Deadline deadline) {
  // The receiver sends the list request itself, so that it is receiving when the replies come
  // back, all at once on a fast network. The loader then queries the remembered servers while the
  // receiver handles the replies, and the writer hands the reports to standard output as fast as
  // its reader takes them. The loader may go on past the window on a long file; the cache is
  // saved once both workers are done, without waiting for a reader that is not reading.
  KnownServers known;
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

  // Control characters from a server must not act on the user's terminal.
  const ReportTarget target =
      ::isatty(STDOUT_FILENO) == 1 ? ReportTarget::kTerminal : ReportTarget::kFileOrPipe;
  const ReplyRenderer render = [target](const StatusReply& reply, std::string& out) {
    renderReport(reply.sender, reply.datagram, reply.endIndex, target, out);
  };
  ReceiveTotals received;
  LoadTotals loaded;
  std::promise<Status> listSent;
  std::future<Status> listSentFuture = listSent.get_future();
  std::jthread receiver = startWorker(receiverFailure, [&] {
    received = receiveResponses(socket, master, known, deadline, render, output, listSent);
  });
  if (Status sent = listSentFuture.get(); !sent.ok()) {
    return usageError("cannot send the list request to master '" + masterText + "': " + sent.error);
  }
  std::jthread loader =
      startWorker(loaderFailure, [&] { loaded = loadServerCache(known, socket, deadline); });
  loader.join();
  receiver.join();
  closeOutput(output);
  for (const std::exception_ptr& failure : {receiverFailure, loaderFailure}) {
    if (failure) {
      std::rethrow_exception(failure);
    }
  }

  RunCounts counts;
  counts.cacheError = saveServerCache(known, kCacheFileName).error;
  // Drops after the last datagram received count too.
  counts.drops = received.drops;
  if (Result<QueueState> queue = receiveQueueState(socket); queue.ok()) {
    counts.drops = std::max<std::uint64_t>(counts.drops, queue.value.drops);
  }
  counts.answered = known.runs.answered() + received.otherSenders;
  counts.listed = known.runs.listed();
  counts.remembered = loaded.remembered;
  counts.masterAnswered = received.masterAnswered;

  writer.join();
  if (writerFailure) {
    std::rethrow_exception(writerFailure);
  }
  // For a person watching, never for a script reading standard error.
  if (::isatty(STDERR_FILENO) == 1) {
    std::fputs(summaryLine(counts).c_str(), stderr);
  }
  if (written.error != 0) {
    std::fprintf(stderr, "serverlist: cannot write the reports to standard output: %s\n",
                 std::strerror(written.error));
    return 1;
  }
  return 0;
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

  const std::string& masterText = commandLine.master;
  if (masterText.empty()) {
    return usageError("invalid master '': no host and port");
  }
  // Text that is no host:port at all is told apart from a name that does not resolve.
  if (Result<EndpointText> parsed = parseEndpointText(masterText); !parsed.ok()) {
    return usageError("invalid master '" + masterText + "': " + parsed.error);
  }
  Result<Endpoint> master = resolveEndpoint(masterText);
  if (!master.ok()) {
    return usageError("cannot resolve master '" + masterText + "': " + master.error);
  }
  if (master.value.port() == 0) {
    return usageError("invalid master '" + masterText + "': port 0 takes no datagrams");
  }

  Result<UdpSocket> socket = openUdpSocket();
  if (!socket.ok()) {
    return fatal("cannot open a UDP socket: " + socket.error);
  }
  const Deadline deadline = std::chrono::steady_clock::now() + kReadWindow;
  // Before the list request, so the queue is large before the first reply; a smaller queue
  // only risks losing replies, so a failure is not fatal.
  setReceiveBufferSize(socket.value, kSocketReceiveQueue);

  try {
    return run(socket.value, master.value, masterText, deadline);
  } catch (const std::system_error& error) {
    return fatal(std::string("cannot start a thread: ") + error.what());
  } catch (const std::bad_alloc&) {
    return fatal("out of memory");
  } catch (const std::exception& error) {
    return fatal(error.what());
  }
}
