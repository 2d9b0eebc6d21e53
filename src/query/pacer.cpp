#include "query/pacer.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace {

using Seconds = std::chrono::duration<double>;

// The queue's fill, as a share of its capacity, above which the rate halves, and below which it
// grows. Between the two it holds.
constexpr double kFullShare = 0.5;
constexpr double kEmptyShare = 0.125;
// While the queue stays nearly empty the rate doubles every 100 ms, so a large list is under way
// within a few hundred milliseconds.
constexpr double kDoublingSeconds = 0.1;
// One cut per round of replies: readings right after a cut still show the old fill.
constexpr auto kCutInterval = std::chrono::milliseconds(5);
// The receiver's time that requests and their replies may take, and the work after which its
// cost is known well enough.
constexpr double kBusyShare = 0.5;
constexpr std::uint64_t kMeasuredWork = 256;
// The window must still see every request: 50,000 listed servers within its first 2 s.
constexpr double kMinimumRate = 25000;

void refill(Pacer& pacer, Deadline now) {
  const double elapsed = Seconds(now - pacer.refilled).count();
  if (elapsed > 0) {
    pacer.tokens = std::min(pacer.burst, pacer.tokens + elapsed * pacer.rate);
    pacer.refilled = now;
  }
}

}  // namespace

Pacer makePacer(std::size_t grantedBytes, std::size_t neededBytes, Deadline now) {
  Pacer pacer;
  pacer.capacity = std::max(grantedBytes, kQueuedReplyCharge);
  pacer.paced = grantedBytes < neededBytes;
  // A quarter of the queue at once, so that replies that come straight back leave room for the
  // next list datagram; then a queue's worth every 10 ms to start with.
  const double replies =
      std::max(1.0, std::floor(static_cast<double>(grantedBytes) / kQueuedReplyCharge));
  pacer.burst = std::max(1.0, std::floor(replies / 4));
  pacer.minimumRate = kMinimumRate;
  pacer.rate = std::max(pacer.minimumRate, replies * 100);
  pacer.maximumRate = std::max(pacer.rate, replies * 1000);
  pacer.tokens = pacer.burst;
  pacer.refilled = now;
  pacer.observed = now;
  pacer.lastCut = now - kCutInterval;
  return pacer;
}

void observeQueue(Pacer& pacer, std::size_t queuedBytes, std::uint64_t drops, Deadline now) {
  if (!pacer.paced) {
    return;
  }
  refill(pacer, now);
  const double since = std::min(kDoublingSeconds, Seconds(now - pacer.observed).count());
  pacer.observed = now;
  const double share = static_cast<double>(queuedBytes) / static_cast<double>(pacer.capacity);
  const bool dropped = drops > pacer.drops;
  pacer.drops = std::max(pacer.drops, drops);
  pacer.queuedBytes = queuedBytes;
  if (dropped || share > kFullShare) {
    if (now - pacer.lastCut >= kCutInterval) {
      pacer.rate = std::max(pacer.minimumRate, pacer.rate / 2);
      pacer.lastCut = now;
    }
    if (dropped) {
      pacer.tokens = 0;
    }
  } else if (share < kEmptyShare && since > 0) {
    pacer.rate = std::min(pacer.maximumRate, pacer.rate * std::exp2(since / kDoublingSeconds));
  }
}

void observeWork(Pacer& pacer, std::uint64_t work, std::chrono::nanoseconds busy) {
  // Too little work yet says nothing about its cost.
  if (!pacer.paced || work < kMeasuredWork || busy.count() <= 0) {
    return;
  }
  // Each request costs its send and its reply's receive: two units of work.
  const double unitsPerSecond = static_cast<double>(work) / Seconds(busy).count();
  pacer.maximumRate = std::max(pacer.minimumRate, kBusyShare * unitsPerSecond / 2);
  pacer.rate = std::min(pacer.rate, pacer.maximumRate);
}

std::size_t takeRequests(Pacer& pacer, std::size_t waiting, Deadline now) {
  if (!pacer.paced) {
    return waiting;
  }
  refill(pacer, now);
  // Never more than the room left below half the queue, as last measured: replies that come
  // straight back must not fill it.
  const double room =
      (static_cast<double>(pacer.capacity) * kFullShare - static_cast<double>(pacer.queuedBytes)) /
      kQueuedReplyCharge;
  const auto allowed = static_cast<std::size_t>(std::max(0.0, std::min(pacer.tokens, room)));
  const std::size_t taken = std::min(waiting, allowed);
  pacer.tokens -= static_cast<double>(taken);
  return taken;
}

Deadline nextRequestsAt(const Pacer& pacer, std::size_t wanted, Deadline now) {
  if (!pacer.paced) {
    return now;
  }
  const double goal = std::min(pacer.burst, static_cast<double>(std::max<std::size_t>(wanted, 1)));
  // The budget as it stands now, refilled since it was last taken from.
  const double elapsed = std::max(0.0, Seconds(now - pacer.refilled).count());
  const double tokens = std::min(pacer.burst, pacer.tokens + elapsed * pacer.rate);
  const double missing = goal - tokens;
  if (missing <= 0) {
    return now;
  }
  return now + std::chrono::ceil<Deadline::duration>(Seconds(missing / pacer.rate));
}
