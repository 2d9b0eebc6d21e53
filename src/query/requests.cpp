/*
 * Sends what the engine says is due and records replies, keeping the engine's counts and the
 * known-server table in step, with the run's lock held by the caller. A step takes what is due,
 * sends each list request on its own and all status requests in one call, then tells the engine
 * which went, which wait for buffer room and which are taken back.
 */
#include "query/requests.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/receive_queue.h"
#include "protocol/datagram.h"

SentNow sendDueRequests(const UdpSocket& socket, KnownServers& known, QueryEngine& engine,
                        DueRequests& due) {
  SentNow sent;
  const Deadline now = std::chrono::steady_clock::now();
  if (!requestsWaiting(engine, now)) {
    return sent;
  }
  if (engine.settings.pacer.paced) {
    // A failed look at the queue only skips this observation; the requests still go.
    if (Result<QueueState> queue = receiveQueueState(socket); queue.ok()) {
      observeQueue(engine.settings.pacer, queue.value.queuedBytes, queue.value.drops, now);
    }
  }
  takeDue(engine, now, wallNanoseconds(), SIZE_MAX, due);
  for (const DueList& list : due.lists) {
    const Endpoint& master = list.master;
    const Status status =
        sendDatagram(socket, master,
                     list.kind == ListKind::kIpv4
                         ? std::string(kListRequest)
                         : extendedListRequest(engine.settings.game, AddressFamilies::kIpv6));
    ++sent.lists;
    if (!status.ok()) {
      ++sent.listsFailed;
      // Only the first failure's text is kept; later ones are only counted.
      if (sent.firstListFailure.ok()) {
        sent.firstListFailure = Status::failure("cannot send the list request to master '" +
                                                addressText(master) + "': " + status.error);
      }
    }
  }
  if (!due.listedTaken.empty()) {
    const std::int64_t seen = unixSeconds();
    std::string text;
    for (const ServerKey& key : due.listedTaken) {
      text.clear();
      appendAddressText(endpointOfServerKey(key), text);
      // Looked up by text only: a listed server absent from the table is not added.
      if (std::int64_t* time = known.lastSeen.find(text)) {
        *time = seen;
      }
    }
  }
  due.failed.clear();
  bool full = false;
  // `reached` counts the requests the call got through, refused ones among them: 10 due, 7 reached
  // and 1 refused makes 6 sent, with 3 held or withdrawn.
  const std::size_t reached =
      sendStatusQueries(socket, due.status, engine.settings.window, &due.failed, &full);
  if (full) {
    // The rest goes at a later step: a full buffer is no reason to drop a server.
    holdRequests(engine, due.status, reached, now);
  } else {
    for (std::size_t i = reached; i < due.status.size(); ++i) {
      withdrawRequest(engine, due.status[i]);
    }
  }
  // The system refused these: counted apart, not as requests sent.
  for (const std::size_t i : due.failed) {
    requestNotSent(engine, due.status[i]);
  }
  sent.status = reached - due.failed.size();
  return sent;
}

Answer recordReply(KnownServers& known, QueryEngine& engine, const Endpoint& from,
                   std::string_view sender, std::int64_t arrivedAt, bool kernelTime) {
  const Answer answer = recordAnswer(engine, from, sender, arrivedAt, kernelTime);
  // A remembered server that this run has not asked yet keeps its line as it was.
  if (answer.asked) {
    known.lastSeen.assign(sender, unixSeconds());
  }
  return answer;
}
