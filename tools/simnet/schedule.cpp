// The schedule: replies and other sends waiting for their due time.

#include "simnet/schedule.h"

#include <cstddef>

namespace simnet {

constexpr std::size_t kMaxPending = std::size_t{1} << 22;  // scheduled replies held at once

bool addAction(Schedule& schedule, Action action) {
  if (schedule.queue.size() >= kMaxPending) {
    return false;
  }
  action.sequence = schedule.nextSequence++;
  schedule.queue.push(action);
  return true;
}

}  // namespace simnet
