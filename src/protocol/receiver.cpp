#include "protocol/receiver.h"

#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/constants.h"
#include "protocol/datagram.h"
#include "protocol/pacer.h"

namespace {

// Listed servers whose status requests wait for the pacer, in the order they were listed. Kept
// as their 8-byte keys: a list of tens of thousands may arrive within a millisecond, and new
// memory costs a page fault per 4 KiB while the queue fills.
struct WaitingRequests {
  std::deque<std::uint64_t> servers;
  std::vector<Endpoint> unknown;  // reused for each send
  std::string key;                // reused, so that looking a server up allocates nothing
  bool listed = true;             // from the master's lists, not named by the user
  std::uint64_t sent = 0;
};

// Paced requests go out a few at a time between receives: sending to many servers takes long
// enough for a queue of a couple of hundred datagrams to fill meanwhile.
constexpr std::size_t kPacedChunk = 16;

constexpr auto kEagerReceive = std::chrono::milliseconds(10);

// How many waiting requests the pacer lets go now, after a fresh look at the queue.
std::size_t allowedNow(const UdpSocket& socket, Pacer& pacer, const WaitingRequests& waiting) {
  const Deadline now = std::chrono::steady_clock::now();
  if (!pacer.paced) {
    return waiting.servers.size();
  }
  if (Result<QueueState> queue = receiveQueueState(socket); queue.ok()) {
    observeQueue(pacer, queue.value.queuedBytes, queue.value.drops, now);
  }
  return takeRequests(pacer, std::min(waiting.servers.size(), kPacedChunk), now);
}

// Takes the first `count` waiting servers: one already known is marked seen now and not queried
// again, nor is one that this run has queried already (listed twice, or reached by the loader);
// the others get their status request, in a few batched calls. The lock is held across them, so
// every request goes out under it and a loader that reaches the same server cannot slip in
// between the look-up and the request.
void sendWaiting(const UdpSocket& socket, KnownServers& known, WaitingRequests& waiting,
                 std::size_t count) {
  if (count == 0) {
    return;
  }
  waiting.unknown.clear();
  std::lock_guard<std::mutex> lock(known.mutex);
  const std::int64_t now = wallNanoseconds();
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t runKey = waiting.servers[i];
    const Endpoint server = ServerRuns::endpointOf(runKey);
    if (waiting.listed) {
      known.runs.list(runKey);
    }
    waiting.key.clear();
    appendAddressText(server, waiting.key);
    if (std::int64_t* seen = known.lastSeen.find(waiting.key)) {
      *seen = unixSeconds();
    } else if (known.runs.request(runKey, now)) {
      // Only its reply adds the server to the table.
      waiting.unknown.push_back(server);
    }
  }
  sendStatusQueries(socket, waiting.unknown);
  waiting.sent += waiting.unknown.size();
  waiting.servers.erase(waiting.servers.begin(),
                        waiting.servers.begin() + static_cast<std::ptrdiff_t>(count));
}

// Marks the sender of a status reply seen now, and gives the reply's round trip when this run
// asked for it.
std::optional<std::chrono::nanoseconds> recordAnswer(KnownServers& known, const Endpoint& from,
                                                     const std::string& sender,
                                                     const std::optional<timespec>& arrival,
                                                     ReceiveTotals& totals) {
  std::optional<std::uint64_t> key = ServerRuns::keyOf(from);
  std::int64_t requestedAt = ServerRuns::kNotRequested;
  {
    std::lock_guard<std::mutex> lock(known.mutex);
    known.lastSeen.assign(sender, unixSeconds());
    if (key) {
      known.runs.answer(*key, requestedAt);
    }
  }
  if (!key) {
    ++totals.otherSenders;
  }
  if (requestedAt == ServerRuns::kNotRequested || !arrival) {
    return std::nullopt;
  }
  const std::int64_t arrived = std::int64_t{arrival->tv_sec} * 1'000'000'000 + arrival->tv_nsec;
  if (arrived < requestedAt) {
    return std::nullopt;  // the wall clock was set back in between
  }
  return std::chrono::nanoseconds(arrived - requestedAt);
}

Pacer pacerFor(const UdpSocket& socket) {
  // The kernel doubles what it is asked for, to allow for its bookkeeping.
  constexpr auto kWanted = 2 * static_cast<std::size_t>(kSocketReceiveQueue);
  Result<std::size_t> granted = receiveBufferSize(socket);
  return makePacer(granted.ok() ? granted.value : 0, kWanted, std::chrono::steady_clock::now());
}

}  // namespace

ReceiveTotals receiveResponses(const UdpSocket& socket, const FirstRequests& first,
                               KnownServers& known, Deadline deadline, const ReplyRenderer& render,
                               OutputQueue& output, std::promise<Status>& listSent) {
  ReceiveTotals totals;
  Pacer pacer = pacerFor(socket);
  WaitingRequests waiting;
  if (first.servers.empty()) {
    Status sent = sendDatagram(socket, first.master, kListRequest);
    const bool ok = sent.ok();
    listSent.set_value(std::move(sent));
    if (!ok) {
      return totals;
    }
  } else {
    listSent.set_value(Status::success());
    waiting.listed = false;
    for (const Endpoint& server : first.servers) {
      if (std::optional<std::uint64_t> key = ServerRuns::keyOf(server)) {
        waiting.servers.push_back(*key);
      }
    }
    sendWaiting(socket, known, waiting, allowedNow(socket, pacer, waiting));
  }
  // Without a master no sender's text is this, so no datagram is taken for a list.
  const std::string masterText = first.servers.empty() ? addressText(first.master) : "";
  ReceiveBatch batch(kReceiveBufferSize);
  std::vector<Endpoint> listed;
  std::string sender;
  std::string reports;
  const Deadline start = std::chrono::steady_clock::now();
  // A near master sends its whole list at once, within a millisecond, and a small queue holds
  // less than that: a thread that sleeps until the first datagram wakes too late to keep up, and
  // one that sends requests meanwhile falls behind. So a paced receiver only receives, and keeps
  // asking, for the first milliseconds; a far master's datagrams come spread out by the network.
  const Deadline spinUntil = pacer.paced ? start + kEagerReceive : Deadline::min();
  std::uint64_t received = 0;
  for (;;) {
    const Deadline wake =
        waiting.servers.empty()
            ? Deadline::max()
            : nextRequestsAt(pacer, waiting.servers.size(), std::chrono::steady_clock::now());
    const ReceiveOutcome outcome = receiveBatch(socket, deadline, batch, wake, spinUntil);
    if (outcome == ReceiveOutcome::kDeadline) {
      break;
    }
    // Each datagram is handled completely, in arrival order; the reports of one batch are handed
    // to the writer together.
    for (std::size_t i = 0; i < batch.count; ++i) {
      std::string_view datagram = batch.datagram(i);
      std::optional<Command> command = splitDatagram(datagram);
      if (!command) {
        continue;
      }
      sender.clear();
      appendAddressText(batch.sender(i), sender);
      if (command->word == kListReplyCommand && sender == masterText) {
        totals.masterAnswered = true;
        // Only what is cheap here: a small queue may be filling with the rest of the list.
        readListEntries(datagram, command->endIndex, listed);
        for (const Endpoint& server : listed) {
          waiting.servers.push_back(*ServerRuns::keyOf(server));
        }
        if (!pacer.paced) {
          sendWaiting(socket, known, waiting, waiting.servers.size());
        }
      } else if (command->word == kStatusReplyCommand) {
        std::optional<std::chrono::nanoseconds> ping =
            recordAnswer(known, batch.sender(i), sender, batch.arrival(i), totals);
        render(StatusReply{sender, datagram, command->endIndex, ping}, reports);
      }
    }
    queueOutput(output, reports);
    received += batch.count;
    // Draining comes first: requests go only once a receive has emptied the queue, and not
    // while a near master's list may still be coming.
    if (!waiting.servers.empty() && batch.count < ReceiveBatch::kSlots &&
        std::chrono::steady_clock::now() >= spinUntil) {
      observeWork(pacer, waiting.sent + received,
                  std::chrono::steady_clock::now() - start - batch.waited);
      sendWaiting(socket, known, waiting, allowedNow(socket, pacer, waiting));
    }
  }
  if (Result<QueueState> queue = receiveQueueState(socket); queue.ok()) {
    totals.drops = queue.value.drops;
  }
  return totals;
}
