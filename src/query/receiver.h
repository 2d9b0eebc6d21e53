#ifndef SERVERLIST_QUERY_RECEIVER_H_
#define SERVERLIST_QUERY_RECEIVER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/endpoint.h"
#include "common/known_servers.h"
#include "common/result.h"
#include "net/udp_socket.h"
#include "output/output_queue.h"
#include "query/engine.h"

// One status reply as it reached the socket.
struct StatusReply {
  std::string_view sender;  // its address text
  std::string_view datagram;
  std::size_t endIndex = 0;  // of the command word
  // Milliseconds from this run's status request to the reply's arrival in the kernel, so that
  // time spent waiting in the queue does not count; nothing when this run sent it no request.
  std::optional<std::chrono::nanoseconds> ping;
  bool asked = true;  // this run sent the sender a status request
};

// Appends what the run prints for a status reply to `out`.
using ReplyRenderer = std::function<void(const StatusReply& reply, std::string& out)>;

// What the receiver saw in its window.
struct ReceiveTotals {
  std::uint64_t drops = 0;  // datagrams the kernel dropped on the socket, as last seen
  // Why receiving stopped before the window's end: a receive that failed, with its call
  // ("recvmmsg: ..."); empty when it did not.
  std::string failure;
};

// Reads every datagram that reaches `socket` until `deadline`, until the engine has nothing
// left to wait for (nothingToWaitFor), or until a receive fails (then `failure` says why: such a
// failure on an unconnected UDP socket is a fault that would only recur), and hands what it reads
// to `engine`: the lists of its masters, the status replies of anyone. Between receives it sends
// what the engine says is due (sendDueRequests), all under `known.mutex`. Says through `firstSent`
// whether the first list requests went, to at least one master (where requests are paced, once the
// first milliseconds of the list have been received): the replies may come back all at once, and
// are taken from the queue from the first. A status reply is rendered by `render` into `output`
// unless the engine says it is past what its sender may have printed (see Answer), and marks its
// sender seen only when this run asked it (see recordReply). Receiving never waits for the output
// to be written, unless far more than the queue's limit is pending, and then not past `deadline`:
// the reports that find no room then are dropped and counted (see queueOutput).
ReceiveTotals receiveResponses(const UdpSocket& socket, KnownServers& known, QueryEngine& engine,
                               Deadline deadline, const ReplyRenderer& render, OutputQueue& output,
                               std::promise<Status>& firstSent);

#endif  // SERVERLIST_QUERY_RECEIVER_H_
