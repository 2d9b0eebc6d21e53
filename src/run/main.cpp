// serverlist: asks a game's master server for its servers, queries each of them and prints
// every status reply that arrives within the read window.

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "cache/cache_file.h"
#include "common/clock.h"
#include "common/constants.h"
#include "common/endpoint.h"
#include "common/known_servers.h"
#include "protocol/datagram.h"
#include "protocol/receiver.h"
#include "protocol/report.h"
#include "protocol/udp_socket.h"
#include "run/command_line.h"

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

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away (serverlist | head) makes writes fail, which the receiver ignores;
  // it must not end the run before the cache is saved.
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
  Result<Endpoint> master = resolveEndpoint(masterText);
  if (!master.ok()) {
    return usageError("cannot resolve master '" + masterText + "': " + master.error);
  }

  Result<UdpSocket> socket = openUdpSocket();
  if (!socket.ok()) {
    return fatal("cannot open a UDP socket: " + socket.error);
  }
  const Deadline deadline = std::chrono::steady_clock::now() + kReadWindow;
  // Before the list request, so the queue is large before the first reply; a smaller queue
  // only risks losing replies, so a failure is not fatal.
  setReceiveBufferSize(socket.value, kSocketReceiveQueue);

  Status sent = sendDatagram(socket.value, master.value, kListRequest);
  if (!sent.ok()) {
    return fatal("cannot send the list request to master '" + masterText + "': " + sent.error);
  }

  // The loader queries the remembered servers while the receiver handles the replies; the
  // loader may go on past the window on a long file, and the cache is saved once both are done.
  KnownServers known;
  std::thread loader(loadServerCache, std::ref(known), std::cref(socket.value),
                     std::string(kCacheFileName));
  // Control characters from a server must not act on the user's terminal.
  const ReportTarget target =
      ::isatty(STDOUT_FILENO) ? ReportTarget::kTerminal : ReportTarget::kFileOrPipe;
  std::thread receiver(receiveResponses, std::cref(socket.value), std::cref(master.value),
                       std::ref(known), deadline, STDOUT_FILENO, target);
  loader.join();
  receiver.join();
  saveServerCache(known, kCacheFileName);
  return 0;
}
