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
#include "common/result.h"
#include "net/udp_socket.h"
#include "query/engine.h"
#include "query/run_state.h"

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

// The run's side of the receiver, its one seam: handed the status replies of one batch that are
// to be printed, together and in arrival order. They point into the batch, which the next
// receive overwrites: what is kept is copied.
using ReplySeam = std::function<void(const std::vector<StatusReply>& replies)>;

// What the receiver saw in its window.
struct ReceiveTotals {
  std::uint64_t drops = 0;  // datagrams the kernel dropped on the socket, as last seen
  // Why receiving stopped before the window's end: a receive that failed, with its call
  // ("recvmmsg: ..."); empty when it did not.
  std::string failure;
  bool stopped = false;  // one of the stop descriptors ended it before the window's end
};

// Reads every datagram that reaches `socket` until `deadline`, until the run has nothing left to
// wait for (nothingToWaitFor), or until a receive fails (then `failure` says why: such a failure
// on an unconnected UDP socket is a fault that would only recur), and hands what it reads to
// `state`: the lists of its masters, the status replies of anyone. Between receives it sends
// what the engine says is due (RunState::sendDueRequests). Says through `firstSent` whether the
// first list requests went, to at least one master (where requests are paced, once the first
// milliseconds of the list have been received): the replies may come back all at once, and are
// taken from the queue from the first. A status reply goes to `seam` unless the engine says it
// is past what its sender may have printed (see Answer), and marks its sender seen only when
// this run asked it (see recordReply). The seam is called once a batch, between receives: what it
// does with the replies holds up the receiving meanwhile. Once one of `stops` is readable it
// stops asking and receiving (`stopped`): within a wait at once, while datagrams keep coming
// within kStopLookEvery.
ReceiveTotals receiveResponses(const UdpSocket& socket, RunState& state, Deadline deadline,
                               const ReplySeam& seam, std::promise<Status>& firstSent,
                               const StopFds& stops = kNoStopFds);

// How often a receiver that is never left waiting looks whether it is to stop.
inline constexpr std::chrono::milliseconds kStopLookEvery{10};

#endif  // SERVERLIST_QUERY_RECEIVER_H_
