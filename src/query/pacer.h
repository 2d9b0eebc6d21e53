#ifndef SERVERLIST_QUERY_PACER_H_
#define SERVERLIST_QUERY_PACER_H_

#include <cstddef>
#include <cstdint>

#include "common/clock.h"

// How fast status requests may go out. Every request may bring back a reply at once, and the
// kernel drops the replies that find the socket's receive queue full. Where the queue that the
// system granted holds the replies of the largest list (as root), requests go out as soon as
// they are known. Where it does not (an unprivileged user gets net.core.rmem_max, often 208 KiB,
// room for fewer than 200 replies), they go out at a rate that follows the queue: it grows while
// the queue stays nearly empty, and halves when the queue fills past half or the kernel drops a
// datagram. Only what is measured steers it: the queue's fill before each receive, and the
// kernel's drop count.
struct Pacer {
  bool paced = false;
  std::size_t capacity = 0;  // bytes the queue holds
  double burst = 0;          // requests that may go at once
  double rate = 0;           // requests a second
  double minimumRate = 0;
  double maximumRate = 0;  // what the receiver can take, as measured
  double tokens = 0;       // requests that may go now
  Deadline refilled{};
  Deadline observed{};
  Deadline lastCut{};
  std::uint64_t drops = 0;      // the kernel's count when last observed
  std::size_t queuedBytes = 0;  // the queue's fill when last observed
};

// The queue charges each datagram about this much of its size, whatever the datagram's length
// up to a typical reply; used to turn the queue's bytes into a number of replies.
inline constexpr std::size_t kQueuedReplyCharge = 2304;

// A pacer for a queue of `grantedBytes`, given that `neededBytes` would hold the replies of
// the largest list: unpaced when the grant is at least that.
Pacer makePacer(std::size_t grantedBytes, std::size_t neededBytes, Deadline now);

// Records the queue's fill in bytes, measured just before a receive, and the kernel's drop
// count for the socket; adapts the rate.
void observeQueue(Pacer& pacer, std::size_t queuedBytes, std::uint64_t drops, Deadline now);

// How many of `waiting` requests may go now; they are taken from the budget.
std::size_t takeRequests(Pacer& pacer, std::size_t waiting, Deadline now);

// Records what the receiver has done so far: `work` requests sent and datagrams received in
// `busy` time (not waiting). The rate stays within what keeps the receiver busy half its time
// with requests and their replies, so that it keeps draining the queue.
void observeWork(Pacer& pacer, std::uint64_t work, std::chrono::nanoseconds busy);

// When at least `wanted` requests (fewer if the burst is smaller) may go again.
Deadline nextRequestsAt(const Pacer& pacer, std::size_t wanted, Deadline now);

#endif  // SERVERLIST_QUERY_PACER_H_
