#include "protocol/receiver.h"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/constants.h"
#include "common/write_fully.h"
#include "protocol/datagram.h"
#include "protocol/report.h"

namespace {

// One list datagram's servers. The lock is held across the datagram so that its requests go out
// in a few batched calls, and a loader that reaches the same server cannot slip in between.
void queryListedServers(const UdpSocket& socket, const std::vector<Endpoint>& listed,
                        KnownServers& known, std::vector<Endpoint>& unknown, std::string& key) {
  unknown.clear();
  std::lock_guard<std::mutex> lock(known.mutex);
  for (const Endpoint& server : listed) {
    key.clear();
    appendAddressText(server, key);
    if (std::int64_t* seen = known.lastSeen.find(key)) {
      *seen = unixSeconds();
    } else {
      // Only its reply adds the server to the table.
      unknown.push_back(server);
    }
  }
  sendStatusQueries(socket, unknown);
}

void recordSeen(KnownServers& known, const std::string& sender) {
  std::lock_guard<std::mutex> lock(known.mutex);
  known.lastSeen.assign(sender, unixSeconds());
}

}  // namespace

void receiveResponses(const UdpSocket& socket, const Endpoint& master, KnownServers& known,
                      Deadline deadline, int output, ReportTarget target) {
  const std::string masterText = addressText(master);
  ReceiveBatch batch(kReceiveBufferSize);
  std::vector<Endpoint> listed;
  std::vector<Endpoint> unknown;
  std::string key;  // reused, so that looking a server up allocates nothing
  std::string sender;
  std::string reports;
  for (;;) {
    ReceiveOutcome outcome = receiveBatch(socket, deadline, batch);
    if (outcome == ReceiveOutcome::kDeadline) {
      return;
    }
    // Each datagram is handled completely, in arrival order; the reports of one batch go out in
    // one write before the next receive.
    reports.clear();
    for (std::size_t i = 0; i < batch.count; ++i) {
      std::string_view datagram = batch.datagram(i);
      std::optional<Command> command = splitDatagram(datagram);
      if (!command) {
        continue;
      }
      sender.clear();
      appendAddressText(batch.sender(i), sender);
      if (command->word == kListReplyCommand && sender == masterText) {
        readListEntries(datagram, command->endIndex, listed);
        queryListedServers(socket, listed, known, unknown, key);
      } else if (command->word == kStatusReplyCommand) {
        recordSeen(known, sender);
        renderReport(sender, datagram, command->endIndex, target, reports);
      }
    }
    writeFully(output, reports);  // a failed write is dropped, like every other failure
  }
}
