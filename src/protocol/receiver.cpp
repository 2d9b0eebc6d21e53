#include "protocol/receiver.h"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/constants.h"
#include "protocol/datagram.h"
#include "query/key_queue.h"
#include "query/pacer.h"

namespace {

// Listed servers whose status requests wait for the pacer, in the order they were listed.
struct WaitingRequests {
  explicit WaitingRequests(std::size_t room) : servers(room) {}

  KeyQueue servers;
  std::vector<Endpoint> unknown;  // reused for each send
  std::string key;                // reused, so that looking a server up allocates nothing
  bool listed = true;             // from the master's lists, not named by the user
  std::uint64_t sent = 0;
  std::size_t distinctListed = 0;  // servers taken from the lists, each once

  // Whether a list entry may still be queued: with every waiting entry taken as a new server,
  // the lists' servers stay within kMaxListedServers. Entries that turn out to repeat a server
  // only leave part of the bound unused.
  bool roomForListed() const { return distinctListed + servers.size() < kMaxListedServers; }
};

// Paced requests go out a few at a time between receives: sending to many servers takes long
// enough for a queue of a couple of hundred datagrams to fill meanwhile.
constexpr std::size_t kPacedChunk = 16;

constexpr auto kEagerReceive = std::chrono::milliseconds(10);

// Room for the keys of a large master's list, there before the list comes, when requests are
// paced; unpaced, a list's requests go as each datagram comes.
constexpr std::size_t kPacedWaitingRoom = std::size_t{1} << 16;
constexpr std::size_t kUnpacedWaitingRoom = 1024;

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
// the others get their status request, in a few batched calls, unless `deadline` passes first
// (then the requests that did not go are taken back). The lock is held across them, so every
// request goes out under it and a loader that reaches the same server cannot slip in between the
// look-up and the request.
void sendWaiting(const UdpSocket& socket, KnownServers& known, WaitingRequests& waiting,
                 std::size_t count, Deadline deadline) {
  if (count == 0) {
    return;
  }
  waiting.unknown.clear();
  std::lock_guard<std::mutex> lock(known.mutex);
  const std::int64_t now = wallNanoseconds();
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t runKey = waiting.servers[i];
    const Endpoint server = ServerRuns::endpointOf(runKey);
    if (waiting.listed && known.runs.list(runKey)) {
      ++waiting.distinctListed;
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
  const std::size_t sent = sendStatusQueries(socket, waiting.unknown, deadline);
  for (std::size_t i = sent; i < waiting.unknown.size(); ++i) {
    known.runs.withdraw(*ServerRuns::keyOf(waiting.unknown[i]));
  }
  waiting.sent += sent;
  waiting.servers.dropFront(count);
}

// Records a status reply (see recordReply: only a server that this run asked, or a remembered
// one, is marked seen now), and gives the reply's round trip when this run asked for it.
std::optional<std::chrono::nanoseconds> recordAnswer(KnownServers& known, const Endpoint& from,
                                                     const std::string& sender,
                                                     const std::optional<timespec>& arrival,
                                                     ReceiveTotals& totals) {
  std::optional<std::uint64_t> key = ServerRuns::keyOf(from);
  std::int64_t requestedAt = ServerRuns::kNotRequested;
  {
    std::lock_guard<std::mutex> lock(known.mutex);
    requestedAt = recordReply(known, key, sender, unixSeconds());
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

// Tells the threads that wait for it whether the list request has gone, once. Whatever way the
// receiver ends, they are let go: a failure of the receiver itself reaches main when it joins it.
struct Announcement {
  std::promise<Status>& promise;
  bool made = false;

  void make(Status status) {
    if (!made) {
      promise.set_value(std::move(status));
      made = true;
    }
  }
  ~Announcement() { make(Status::success()); }
};

// The kernel doubles what it is asked for, to allow for its bookkeeping.
constexpr auto kWantedQueue = 2 * static_cast<std::size_t>(kSocketReceiveQueue);

std::size_t grantedQueue(const UdpSocket& socket) {
  Result<std::size_t> granted = receiveBufferSize(socket);
  return granted.ok() ? granted.value : 0;
}

Pacer pacerFor(const UdpSocket& socket) {
  return makePacer(grantedQueue(socket), kWantedQueue, std::chrono::steady_clock::now());
}

}  // namespace

bool pacesRequests(const UdpSocket& socket) {
  return grantedQueue(socket) < kWantedQueue;
}

ReceiveTotals receiveResponses(const UdpSocket& socket, const FirstRequests& first,
                               KnownServers& known, Deadline deadline, const ReplyRenderer& render,
                               OutputQueue& output, std::promise<Status>& listSent) {
  ReceiveTotals totals;
  Pacer pacer = pacerFor(socket);
  WaitingRequests waiting(pacer.paced ? kPacedWaitingRoom : kUnpacedWaitingRoom);
  // Made once the list request has gone, and while requests are paced only after the first
  // milliseconds: the threads that wait for it would otherwise take the processor from the
  // receiver while a near master's list pours into a small queue.
  Announcement announcement{listSent};
  if (first.servers.empty()) {
    Status sent = sendDatagram(socket, first.master, kListRequest);
    if (!sent.ok()) {
      announcement.make(std::move(sent));
      return totals;
    }
    if (!pacer.paced) {
      announcement.make(Status::success());
    }
  } else {
    announcement.make(Status::success());
    waiting.listed = false;
    for (const Endpoint& server : first.servers) {
      if (std::optional<std::uint64_t> key = ServerRuns::keyOf(server)) {
        waiting.servers.push(*key);
      }
    }
    sendWaiting(socket, known, waiting, allowedNow(socket, pacer, waiting), deadline);
  }
  // Without a master no sender's text is this, so no datagram is taken for a list.
  const std::string masterText = first.servers.empty() ? addressText(first.master) : "";
  ReceiveBatch batch(kReceiveBufferSize);
  std::vector<Endpoint> listed;
  std::string sender;
  std::string reports;
  std::size_t reportCount = 0;  // in `reports`
  const Deadline start = std::chrono::steady_clock::now();
  // A near master sends its whole list at once, within a millisecond, and a small queue holds
  // less than that: a thread that sleeps until the first datagram wakes too late to keep up, and
  // one that sends requests meanwhile falls behind. So a paced receiver only receives, and keeps
  // asking, for the first milliseconds; a far master's datagrams come spread out by the network.
  const Deadline spinUntil = pacer.paced ? start + kEagerReceive : Deadline::min();
  std::uint64_t received = 0;
  for (;;) {
    if (!announcement.made && std::chrono::steady_clock::now() >= spinUntil) {
      announcement.make(Status::success());
    }
    Deadline wake = waiting.servers.empty() ? Deadline::max()
                                            : nextRequestsAt(pacer, waiting.servers.size(),
                                                             std::chrono::steady_clock::now());
    if (!announcement.made) {
      wake = std::min(wake, spinUntil);
    }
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
          if (waiting.roomForListed()) {
            waiting.servers.push(*ServerRuns::keyOf(server));
          } else {
            ++totals.listedBeyondLimit;
          }
        }
        if (!pacer.paced) {
          sendWaiting(socket, known, waiting, waiting.servers.size(), deadline);
        }
      } else if (command->word == kStatusReplyCommand) {
        std::optional<std::chrono::nanoseconds> ping =
            recordAnswer(known, batch.sender(i), sender, batch.arrival(i), totals);
        const std::size_t before = reports.size();
        render(StatusReply{sender, datagram, command->endIndex, ping}, reports);
        reportCount += reports.size() > before ? 1 : 0;
      }
    }
    // Past the window, output that finds no room is dropped rather than waited for.
    queueOutput(output, reports, deadline, reportCount);
    reportCount = 0;
    received += batch.count;
    // Draining comes first: requests go only once a receive has emptied the queue, and not
    // while a near master's list may still be coming.
    if (!waiting.servers.empty() && batch.count < ReceiveBatch::kSlots &&
        std::chrono::steady_clock::now() >= spinUntil) {
      observeWork(pacer, waiting.sent + received,
                  std::chrono::steady_clock::now() - start - batch.waited);
      sendWaiting(socket, known, waiting, allowedNow(socket, pacer, waiting), deadline);
    }
  }
  if (Result<QueueState> queue = receiveQueueState(socket); queue.ok()) {
    totals.drops = queue.value.drops;
  }
  return totals;
}
