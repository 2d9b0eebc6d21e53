#include "query/receiver.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "net/receive_queue.h"
#include "protocol/datagram.h"
#include "query/requests.h"

namespace {

constexpr auto kEagerReceive = std::chrono::milliseconds(10);

// Tells the thread that waits for it whether the first list requests went, once. Whatever way
// the receiver ends, it is let go: a failure of the receiver itself reaches main when it joins it.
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

// What the receive loop works with, for the steps it takes in turn.
struct Receiving {
  const UdpSocket& socket;
  RunState& state;
  bool paced = false;
  ReceiveTotals totals{};
  DueRequests due{};
  std::vector<Endpoint> listed{};
  std::vector<std::string> senders{};  // the address texts of the batch's datagrams
  std::vector<StatusReply> replies{};  // of the batch, to be printed
  std::uint64_t work = 0;              // requests sent and datagrams received, for the pacer
};

// A list datagram from one of the engine's masters: its servers go to the engine at once. False
// when `sender` is no master, so the datagram is nothing to this run.
bool takeList(Receiving& run, std::string_view sender, std::string_view datagram,
              const Command& command, ListKind kind) {
  const std::optional<std::size_t> master = run.state.masterOf(sender, kind);
  if (!master) {
    return false;
  }
  // Only what is cheap here: a small queue may be filling with the rest of the list.
  const bool ended = kind == ListKind::kIpv4
                         ? readListEntries(datagram, command.endIndex, run.listed)
                         : readExtendedListEntries(datagram, command.endIndex, run.listed);
  run.state.addListed(*master, run.listed, ended, std::chrono::steady_clock::now());
  if (!run.paced) {
    run.work += run.state.sendDueRequests(run.socket, run.due).status;
  }
  return true;
}

// A status reply: recorded, and kept for the seam unless the engine says it is past what its
// sender may have printed.
void takeStatus(Receiving& run, const Endpoint& from, std::string_view sender,
                const std::optional<timespec>& arrival, std::string_view datagram,
                const Command& command) {
  const Answer answer = run.state.recordReply(
      from, sender,
      arrival ? std::int64_t{arrival->tv_sec} * 1'000'000'000 + arrival->tv_nsec
              : wallNanoseconds(),
      arrival.has_value());
  if (answer.print) {
    run.replies.push_back(
        StatusReply{sender, datagram, command.endIndex, answer.ping, answer.asked});
  }
}

// Each datagram of the batch is handled completely, in arrival order.
void takeBatch(Receiving& run, const ReceiveBatch& batch) {
  run.replies.clear();
  run.senders.resize(std::max(run.senders.size(), batch.count));
  for (std::size_t i = 0; i < batch.count; ++i) {
    const std::string_view datagram = batch.datagram(i);
    const std::optional<Command> command = splitDatagram(datagram);
    if (!command) {
      continue;
    }
    std::string& sender = run.senders[i];
    sender.clear();
    appendAddressText(batch.sender(i), sender);
    if (command->word == kListReplyCommand &&
        takeList(run, sender, datagram, *command, ListKind::kIpv4)) {
      continue;
    }
    if (command->word == kExtendedListReplyCommand &&
        takeList(run, sender, datagram, *command, ListKind::kIpv6)) {
      continue;
    }
    if (command->word == kStatusReplyCommand) {
      takeStatus(run, batch.sender(i), sender, batch.arrival(i), datagram, *command);
    }
  }
}

bool nothingMoreToWaitFor(Receiving& run) {
  return run.state.nothingToWaitFor(std::chrono::steady_clock::now());
}

// The first requests, before anything is received. False when the run is over already: no list
// request could go to any master (the run goes on while one could, and the others may be reached
// by a retry), or a direct run none of whose servers could be looked up has nothing to wait for.
bool sendFirstRequests(Receiving& run, Announcement& announcement) {
  if (const SentNow sent = run.state.sendDueRequests(run.socket, run.due);
      sent.lists > 0 && sent.listsFailed == sent.lists) {
    announcement.make(sent.firstListFailure);
    return false;
  }
  return !nothingMoreToWaitFor(run);
}

// Draining comes first: requests go only once a receive has emptied the queue, and not while a
// near master's list may still be coming.
void sendAfterBatch(Receiving& run, const ReceiveBatch& batch, Deadline start, Deadline spinUntil) {
  const Deadline now = std::chrono::steady_clock::now();
  if (batch.count < ReceiveBatch::kSlots && now >= spinUntil) {
    run.state.observeWork(run.work, now - start - batch.waited);
    run.work += run.state.sendDueRequests(run.socket, run.due).status;
  }
}

// While datagrams keep coming no wait sees the stop descriptors: they are looked at now and then.
bool stopsAreReady(const StopFds& stops, Deadline now, Deadline& nextLook) {
  if (now < nextLook) {
    return false;
  }
  nextLook = now + kStopLookEvery;
  return stopRequested(stops);
}

}  // namespace

ReceiveTotals receiveResponses(const UdpSocket& socket, RunState& state, Deadline deadline,
                               const ReplySeam& seam, std::promise<Status>& firstSent,
                               const StopFds& stops) {
  Receiving run{socket, state};
  run.paced = state.paced();
  // Made once the first requests have gone, and while requests are paced only after the first
  // milliseconds: the thread that waits for it would otherwise take the processor from the
  // receiver while a near master's list pours into a small queue.
  Announcement announcement{firstSent};
  if (!sendFirstRequests(run, announcement)) {
    return run.totals;
  }
  ReceiveBatch batch(kDatagramSlotBytes);
  batch.stops = stops;
  const Deadline start = std::chrono::steady_clock::now();
  Deadline nextStopLook = start + kStopLookEvery;
  // A near master sends its whole list at once, within a millisecond, and a small queue holds
  // less than that: a thread that sleeps until the first datagram wakes too late to keep up, and
  // one that sends requests meanwhile falls behind. So a paced receiver only receives, and keeps
  // asking, for the first milliseconds; a far master's datagrams come spread out by the network.
  const Deadline spinUntil = run.paced ? start + kEagerReceive : Deadline::min();
  for (;;) {
    const Deadline now = std::chrono::steady_clock::now();
    if (now >= spinUntil) {
      announcement.make(Status::success());
    }
    const Deadline next = state.nextDueAt(now);
    const Deadline wake = announcement.made ? next : std::min(next, spinUntil);
    const ReceiveOutcome outcome = receiveBatch(socket, deadline, batch, wake, spinUntil);
    if (outcome == ReceiveOutcome::kDeadline) {
      break;
    }
    if (outcome == ReceiveOutcome::kFailed) {
      run.totals.failure = batch.failure;
      break;
    }
    if (outcome == ReceiveOutcome::kStopped || stopsAreReady(stops, now, nextStopLook)) {
      run.totals.stopped = true;
      break;
    }
    takeBatch(run, batch);
    if (!run.replies.empty()) {
      seam(run.replies);  // the replies of one batch together
    }
    run.work += batch.count;
    sendAfterBatch(run, batch, start, spinUntil);
    if (nothingMoreToWaitFor(run)) {
      break;
    }
  }
  if (Result<QueueState> queue = receiveQueueState(socket); queue.ok()) {
    run.totals.drops = queue.value.drops;
  }
  return run.totals;
}
