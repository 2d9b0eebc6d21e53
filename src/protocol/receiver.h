#ifndef SERVERLIST_PROTOCOL_RECEIVER_H_
#define SERVERLIST_PROTOCOL_RECEIVER_H_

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
#include "common/output_queue.h"
#include "common/result.h"
#include "protocol/udp_socket.h"

// One status reply as it reached the socket.
struct StatusReply {
  std::string_view sender;  // its address text
  std::string_view datagram;
  std::size_t endIndex = 0;  // of the command word
  // Milliseconds from this run's status request to the reply's arrival in the kernel, so that
  // time spent waiting in the queue does not count; nothing when this run sent it no request.
  std::optional<std::chrono::nanoseconds> ping;
};

// Appends what the run prints for a status reply to `out`.
using ReplyRenderer = std::function<void(const StatusReply& reply, std::string& out)>;

// What the receiver saw in its window.
struct ReceiveTotals {
  bool masterAnswered = false;     // a list reply came from the master
  std::uint64_t otherSenders = 0;  // replies from senders that are not IPv4, each counted
  std::uint64_t drops = 0;         // datagrams the kernel dropped on the socket, as last seen
  // List entries past the first kMaxListedServers distinct servers, neither queued nor asked;
  // counted per entry, so a server listed twice past the bound counts twice.
  std::uint64_t listedBeyondLimit = 0;
};

// Where the run starts: the list request to the master, or status requests to the servers that
// the user named (then there is no master).
struct FirstRequests {
  Endpoint master;
  std::vector<Endpoint> servers;
};

// Whether the receive queue that the system granted `socket` is too small for the replies that
// the requests of a large list may bring back at once: then the requests are paced, and the
// master's list needs sockets of its own (addListSockets) to arrive whole.
bool pacesRequests(const UdpSocket& socket);

// Sends the list request to `first.master` (or the status requests to `first.servers`), says
// through `listSent` whether the list request went (where requests are paced, once the first
// milliseconds of the list have been received), and when it did, reads every datagram that
// reaches `socket` until `deadline`: the replies to the request may come back all at once, and are
// taken from the queue from the first. A list reply from `master` gets a status request sent to
// each listed server not yet known (a known one is marked seen now), up to kMaxListedServers
// distinct ones, paced where the receive queue
// is too small for the replies of a whole list; a status reply from anyone is rendered by `render`
// into `output`, and marks its sender seen only when this run asked it or remembers it (see
// recordReply). Receiving never waits for the output to be written,
// unless far more than the queue's limit is pending, and then not past `deadline`: the reports
// that find no room then are dropped and counted (see queueOutput). Failed sends are ignored.
ReceiveTotals receiveResponses(const UdpSocket& socket, const FirstRequests& first,
                               KnownServers& known, Deadline deadline, const ReplyRenderer& render,
                               OutputQueue& output, std::promise<Status>& listSent);

#endif  // SERVERLIST_PROTOCOL_RECEIVER_H_
