#ifndef SERVERLIST_QUERY_REQUESTS_H_
#define SERVERLIST_QUERY_REQUESTS_H_

#include "common/clock.h"
#include "common/known_servers.h"
#include "common/result.h"
#include "net/udp_socket.h"
#include "query/engine.h"

// Sends on `socket` what `engine` says is due now. The caller holds the run's lock throughout
// (RunState::sendDueRequests), so that every request of the run goes out under it, from the one
// thread that calls this. Listed servers taken from the engine's queue whose address text is in
// `known.lastSeen` are marked seen now. Where requests are paced, the receive queue is looked at
// first. Requests that the window cut off are taken back. Says how many list requests went and why
// the first of those that could not go failed. Status requests that the system refused to send are
// taken back and counted apart (requestNotSent): the engine's count of requests is what went.
// Those it could not take for now (a full send buffer) are held, with the rest of their batch,
// to go again at a later step (holdRequests).
struct SentNow {
  std::size_t lists = 0;        // list requests sent
  std::size_t listsFailed = 0;  // of `lists`
  // "cannot send the list request to master '127.0.0.1:27950': ...", or success.
  Status firstListFailure;
  std::size_t status = 0;  // status requests sent
};
SentNow sendDueRequests(const UdpSocket& socket, KnownServers& known, QueryEngine& engine,
                        DueRequests& due);

// Records a status reply from `from`, whose address text is `sender`, that arrived at `arrivedAt`
// (wall-clock nanoseconds; the kernel's time when `kernelTime`), under the run's lock (see
// RunState::recordReply): the engine
// learns of the answer (recordAnswer), and `known.lastSeen` keeps the sender seen now when this
// run asked it. A sender that this run did not ask never enters the table nor changes it:
// otherwise anyone could fill the cache, and so choose whom every later run asks, or keep a
// remembered server's line alive by sending as it.
Answer recordReply(KnownServers& known, QueryEngine& engine, const Endpoint& from,
                   std::string_view sender, std::int64_t arrivedAt, bool kernelTime);

#endif  // SERVERLIST_QUERY_REQUESTS_H_
