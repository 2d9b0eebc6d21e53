#ifndef SERVERLIST_QUERY_REQUESTS_H_
#define SERVERLIST_QUERY_REQUESTS_H_

#include "common/clock.h"
#include "common/known_servers.h"
#include "common/result.h"
#include "protocol/udp_socket.h"
#include "query/engine.h"

// Sends on `socket` what `engine` says is due now, holding `known.mutex` throughout, so that
// every request of the run goes out under the one lock, from the one thread that calls this.
// Listed servers taken from the engine's queue whose address text is in `known.lastSeen` are
// marked seen now. Where requests are paced, the receive queue is looked at first. Requests that
// the window cut off are taken back. Returns the outcome of the first list request sent, or
// success when none was sent; other failed sends are ignored.
struct SentNow {
  std::size_t lists = 0;
  std::size_t status = 0;
  Status firstListFailure;  // of the first list request that could not be sent, if any
};
SentNow sendDueRequests(const UdpSocket& socket, KnownServers& known, QueryEngine& engine,
                        DueRequests& due);

// Records a status reply from `from`, whose address text is `sender`, that arrived at `arrivedAt`
// (wall-clock nanoseconds; the kernel's time when `kernelTime`), under `known.mutex`: the engine
// learns of the answer (recordAnswer), and `known.lastSeen` keeps the sender seen now when this
// run asked it, or when its text is there already (a remembered server). A sender that this run
// did not ask never enters the table: otherwise anyone could fill the cache, and so choose whom
// every later run asks.
Answer recordReply(KnownServers& known, QueryEngine& engine, const Endpoint& from,
                   std::string_view sender, std::int64_t arrivedAt, bool kernelTime);

#endif  // SERVERLIST_QUERY_REQUESTS_H_
