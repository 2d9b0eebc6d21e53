#include "query/receiver.h"

#include <mutex>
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
  KnownServers& known;
  QueryEngine& engine;
  const ReplyRenderer& render;
  bool paced = false;
  ReceiveTotals totals{};
  DueRequests due{};
  std::vector<Endpoint> listed{};
  std::string sender{};
  std::string reports{};
  std::size_t reportCount = 0;  // in `reports`
  std::uint64_t work = 0;       // requests sent and datagrams received, for the pacer
};

// A list datagram from one of the engine's masters: its servers go to the engine at once. False
// when `sender` is no master, so the datagram is nothing to this run.
bool takeList(Receiving& run, std::string_view datagram, const Command& command) {
  std::optional<std::size_t> master;
  {
    std::lock_guard<std::mutex> lock(run.known.mutex);
    master = masterOf(run.engine, run.sender);
  }
  if (!master) {
    return false;
  }
  // Only what is cheap here: a small queue may be filling with the rest of the list.
  const bool ended = readListEntries(datagram, command.endIndex, run.listed);
  {
    std::lock_guard<std::mutex> lock(run.known.mutex);
    addListed(run.engine, *master, run.listed, ended, std::chrono::steady_clock::now());
  }
  if (!run.paced) {
    run.work += sendDueRequests(run.socket, run.known, run.engine, run.due).status;
  }
  return true;
}

// A status reply: recorded, and rendered unless the engine says it is past what its sender may
// have printed.
void takeStatus(Receiving& run, const Endpoint& from, const std::optional<timespec>& arrival,
                std::string_view datagram, const Command& command) {
  const Answer answer =
      recordReply(run.known, run.engine, from, run.sender,
                  arrival ? std::int64_t{arrival->tv_sec} * 1'000'000'000 + arrival->tv_nsec
                          : wallNanoseconds(),
                  arrival.has_value());
  if (answer.print) {
    const std::size_t before = run.reports.size();
    run.render(StatusReply{run.sender, datagram, command.endIndex, answer.ping, answer.asked},
               run.reports);
    run.reportCount += run.reports.size() > before ? 1 : 0;
  }
}

// Each datagram of the batch is handled completely, in arrival order.
void takeBatch(Receiving& run, const ReceiveBatch& batch) {
  for (std::size_t i = 0; i < batch.count; ++i) {
    const std::string_view datagram = batch.datagram(i);
    const std::optional<Command> command = splitDatagram(datagram);
    if (!command) {
      continue;
    }
    run.sender.clear();
    appendAddressText(batch.sender(i), run.sender);
    if (command->word == kListReplyCommand && takeList(run, datagram, *command)) {
      continue;
    }
    if (command->word == kStatusReplyCommand) {
      takeStatus(run, batch.sender(i), batch.arrival(i), datagram, *command);
    }
  }
}

// When the receiver must next wake to send, if nothing arrives first.
Deadline nextWake(Receiving& run, Deadline now) {
  std::lock_guard<std::mutex> lock(run.known.mutex);
  return nextDueAt(run.engine, now);
}

bool nothingMoreToWaitFor(Receiving& run) {
  std::lock_guard<std::mutex> lock(run.known.mutex);
  return nothingToWaitFor(run.engine, std::chrono::steady_clock::now());
}

}  // namespace

ReceiveTotals receiveResponses(const UdpSocket& socket, KnownServers& known, QueryEngine& engine,
                               Deadline deadline, const ReplyRenderer& render, OutputQueue& output,
                               std::promise<Status>& firstSent) {
  Receiving run{socket, known, engine, render};
  run.paced = engine.settings.pacer.paced;
  // Made once the first requests have gone, and while requests are paced only after the first
  // milliseconds: the thread that waits for it would otherwise take the processor from the
  // receiver while a near master's list pours into a small queue.
  Announcement announcement{firstSent};
  // The run goes on while any master can be asked; the others may be reached by a retry.
  if (const SentNow sent = sendDueRequests(socket, known, engine, run.due);
      sent.lists > 0 && sent.listsFailed == sent.lists) {
    announcement.make(sent.firstListFailure);
    return run.totals;
  }
  // A direct run none of whose servers could be looked up has nothing to wait for.
  if (nothingMoreToWaitFor(run)) {
    return run.totals;
  }
  ReceiveBatch batch(kDatagramSlotBytes);
  const Deadline start = std::chrono::steady_clock::now();
  // A near master sends its whole list at once, within a millisecond, and a small queue holds
  // less than that: a thread that sleeps until the first datagram wakes too late to keep up, and
  // one that sends requests meanwhile falls behind. So a paced receiver only receives, and keeps
  // asking, for the first milliseconds; a far master's datagrams come spread out by the network.
  const Deadline spinUntil = run.paced ? start + kEagerReceive : Deadline::min();
  for (;;) {
    Deadline now = std::chrono::steady_clock::now();
    if (now >= spinUntil) {
      announcement.make(Status::success());
    }
    const Deadline wake =
        announcement.made ? nextWake(run, now) : std::min(nextWake(run, now), spinUntil);
    const ReceiveOutcome outcome = receiveBatch(socket, deadline, batch, wake, spinUntil);
    if (outcome == ReceiveOutcome::kDeadline) {
      break;
    }
    if (outcome == ReceiveOutcome::kFailed) {
      run.totals.failure = batch.failure;
      break;
    }
    takeBatch(run, batch);
    // The reports of one batch are handed to the writer together; past the window, output that
    // finds no room is dropped rather than waited for.
    queueOutput(output, run.reports, deadline, run.reportCount);
    run.reportCount = 0;
    run.work += batch.count;
    // Draining comes first: requests go only once a receive has emptied the queue, and not
    // while a near master's list may still be coming.
    now = std::chrono::steady_clock::now();
    if (batch.count < ReceiveBatch::kSlots && now >= spinUntil) {
      {
        std::lock_guard<std::mutex> lock(known.mutex);
        observeWork(engine.settings.pacer, run.work, now - start - batch.waited);
      }
      run.work += sendDueRequests(socket, known, engine, run.due).status;
    }
    if (nothingMoreToWaitFor(run)) {
      break;
    }
  }
  if (Result<QueueState> queue = receiveQueueState(socket); queue.ok()) {
    run.totals.drops = queue.value.drops;
  }
  return run.totals;
}
