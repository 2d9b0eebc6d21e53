#include "protocol/receiver.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/constants.h"
#include "protocol/datagram.h"
#include "protocol/report.h"

namespace {

// Writes all of `bytes` in as few calls as the descriptor allows; gives up on an error, which
// includes a reader that has gone away (SIGPIPE is ignored by main).
void writeFully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd writable{fd, POLLOUT, 0};
      poll(&writable, 1, -1);
    } else {
      return;
    }
  }
}

// One list datagram's servers: the lock is held across the whole datagram, so its status
// requests go out back to back and the loader cannot interleave a duplicate between them.
void queryListedServers(const UdpSocket& socket, const std::vector<Endpoint>& servers,
                        KnownServers& known) {
  std::lock_guard<std::mutex> lock(known.mutex);
  for (const Endpoint& server : servers) {
    auto found = known.lastSeen.find(addressText(server));
    if (found != known.lastSeen.end()) {
      found->second = unixSeconds();
    } else {
      // Only its reply adds the server to the table.
      sendStatusQuery(socket, server);
    }
  }
}

void recordSeen(KnownServers& known, const std::string& sender) {
  std::lock_guard<std::mutex> lock(known.mutex);
  known.lastSeen[sender] = unixSeconds();
}

}  // namespace

void receiveResponses(const UdpSocket& socket, const Endpoint& master, KnownServers& known,
                      Deadline deadline, int output) {
  const std::string masterText = addressText(master);
  std::vector<char> buffer(kReceiveBufferSize);
  std::vector<Endpoint> listed;
  std::string report;
  for (;;) {
    Received received = receiveDatagram(socket, deadline, buffer.data(), buffer.size());
    if (received.outcome == ReceiveOutcome::kDeadline) {
      return;
    }
    if (received.outcome == ReceiveOutcome::kFailed) {
      continue;
    }
    std::string_view datagram(buffer.data(), received.size);
    std::optional<Command> command = splitDatagram(datagram);
    if (!command) {
      continue;
    }
    const std::string sender = addressText(received.sender);
    if (command->word == kListReplyCommand && sender == masterText) {
      readListEntries(datagram, command->endIndex, listed);
      queryListedServers(socket, listed, known);
    } else if (command->word == kStatusReplyCommand) {
      recordSeen(known, sender);
      report.clear();
      renderReport(sender, datagram, command->endIndex, report);
      writeFully(output, report);
    }
  }
}
