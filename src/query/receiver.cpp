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

// The kernel doubles what it is asked for, to allow for its bookkeeping.
constexpr auto kWantedQueue = 2 * static_cast<std::size_t>(kSocketReceiveQueue);

std::size_t grantedQueue(const UdpSocket& socket) {
  Result<std::size_t> granted = receiveBufferSize(socket);
  return granted.ok() ? granted.value : 0;
}

}  // namespace

bool pacesRequests(const UdpSocket& socket) {
  return grantedQueue(socket) < kWantedQueue;
}

Pacer pacerFor(const UdpSocket& socket) {
  return makePacer(grantedQueue(socket), kWantedQueue, std::chrono::steady_clock::now());
}

ReceiveTotals receiveResponses(const UdpSocket& socket, KnownServers& known, QueryEngine& engine,
                               Deadline deadline, const ReplyRenderer& render, OutputQueue& output,
                               std::promise<Status>& firstSent) {
  ReceiveTotals totals;
  const bool paced = engine.settings.pacer.paced;
  // Made once the first requests have gone, and while requests are paced only after the first
  // milliseconds: the thread that waits for it would otherwise take the processor from the
  // receiver while a near master's list pours into a small queue.
  Announcement announcement{firstSent};
  DueRequests due;
  // The run goes on while any master can be asked; the others may be reached by a retry.
  if (const SentNow sent = sendDueRequests(socket, known, engine, due);
      sent.lists > 0 && sent.listsFailed == sent.lists) {
    announcement.make(sent.firstListFailure);
    return totals;
  }
  if (!paced) {
    announcement.make(Status::success());
  }
  ReceiveBatch batch(kDatagramSlotBytes);
  std::vector<Endpoint> listed;
  std::string sender;
  std::string reports;
  std::size_t reportCount = 0;  // in `reports`
  std::uint64_t work = 0;       // requests sent and datagrams received, for the pacer
  const Deadline start = std::chrono::steady_clock::now();
  // A near master sends its whole list at once, within a millisecond, and a small queue holds
  // less than that: a thread that sleeps until the first datagram wakes too late to keep up, and
  // one that sends requests meanwhile falls behind. So a paced receiver only receives, and keeps
  // asking, for the first milliseconds; a far master's datagrams come spread out by the network.
  const Deadline spinUntil = paced ? start + kEagerReceive : Deadline::min();
  for (;;) {
    Deadline now = std::chrono::steady_clock::now();
    if (!announcement.made && now >= spinUntil) {
      announcement.make(Status::success());
    }
    Deadline wake = Deadline::max();
    {
      std::lock_guard<std::mutex> lock(known.mutex);
      wake = nextDueAt(engine, now);
    }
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
      if (command->word == kListReplyCommand) {
        std::optional<std::size_t> master;
        {
          std::lock_guard<std::mutex> lock(known.mutex);
          master = masterOf(engine, sender);
        }
        if (master) {
          // Only what is cheap here: a small queue may be filling with the rest of the list.
          const bool ended = readListEntries(datagram, command->endIndex, listed);
          {
            std::lock_guard<std::mutex> lock(known.mutex);
            addListed(engine, *master, listed, ended, std::chrono::steady_clock::now());
          }
          if (!paced) {
            work += sendDueRequests(socket, known, engine, due).status;
          }
          continue;
        }
      }
      if (command->word == kStatusReplyCommand) {
        const std::optional<timespec>& arrival = batch.arrival(i);
        const Answer answer =
            recordReply(known, engine, batch.sender(i), sender,
                        arrival ? std::int64_t{arrival->tv_sec} * 1'000'000'000 + arrival->tv_nsec
                                : wallNanoseconds(),
                        arrival.has_value());
        totals.unasked += answer.asked ? 0 : 1;
        if (answer.print) {
          const std::size_t before = reports.size();
          render(StatusReply{sender, datagram, command->endIndex, answer.ping, answer.asked},
                 reports);
          reportCount += reports.size() > before ? 1 : 0;
        }
      }
    }
    // Past the window, output that finds no room is dropped rather than waited for.
    queueOutput(output, reports, deadline, reportCount);
    reportCount = 0;
    work += batch.count;
    // Draining comes first: requests go only once a receive has emptied the queue, and not
    // while a near master's list may still be coming.
    now = std::chrono::steady_clock::now();
    if (batch.count < ReceiveBatch::kSlots && now >= spinUntil) {
      {
        std::lock_guard<std::mutex> lock(known.mutex);
        observeWork(engine.settings.pacer, work, now - start - batch.waited);
      }
      work += sendDueRequests(socket, known, engine, due).status;
    }
    {
      std::lock_guard<std::mutex> lock(known.mutex);
      if (nothingToWaitFor(engine, std::chrono::steady_clock::now())) {
        break;
      }
    }
  }
  if (Result<QueueState> queue = receiveQueueState(socket); queue.ok()) {
    totals.drops = queue.value.drops;
  }
  return totals;
}
