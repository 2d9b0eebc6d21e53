#include "output/output_queue.h"

#include <utility>

namespace {

// Every buffer handed to the producer holds a whole batch of reports from the start: one that
// grows by doubling copies itself a dozen times, each time into memory that is new to the
// process and costs a page fault per 4 KiB.
constexpr std::size_t kBufferBytes = std::size_t{64} << 10;

// Output this small is copied into the last buffer waiting, where it fits, rather than waiting
// in a buffer of its own: a paced run hands over a report or two at a time, and a reader that
// pauses would otherwise leave a mostly empty buffer, and at least a page, for each.
constexpr std::size_t kJoinedBytes = kBufferBytes / 8;

// Enough buffers for the writer and the receiver to hand them back and forth without new
// allocations while the writer catches up with a burst, and no more: memory that the allocator
// gets back is returned to the system and faulted in again when next used. A buffer that grew
// for one huge batch is not kept.
constexpr std::size_t kSpareBuffers = 64;
constexpr std::size_t kLargestSpare = 1 << 20;

}  // namespace

void queueOutput(OutputQueue& queue, std::string& text,
                 std::chrono::steady_clock::time_point deadline, std::size_t reports) {
  if (text.empty()) {
    return;
  }
  std::unique_lock<std::mutex> lock(queue.mutex);
  while (!queue.stopped && queue.pendingBytes > queue.limit) {
    if (std::chrono::steady_clock::now() >= deadline) {
      queue.droppedReports += reports;
      text.clear();
      return;
    }
    queue.producerWaiting = true;
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      queue.changed.wait(lock);  // no conversion of the farthest time to overflow
    } else {
      queue.changed.wait_until(lock, deadline);
    }
    queue.producerWaiting = false;
  }
  if (queue.stopped) {
    text.clear();
    return;
  }
  queue.pendingBytes += text.size();
  queue.untakenBytes += text.size();
  std::string* last = queue.pending.empty() ? nullptr : &queue.pending.back();
  if (last != nullptr && text.size() <= kJoinedBytes &&
      last->capacity() - last->size() >= text.size()) {
    last->append(text);
    text.clear();  // the producer keeps its buffer
  } else {
    queue.pending.push_back(std::move(text));
    text = std::string();
    if (!queue.spare.empty()) {
      text = std::move(queue.spare.back());
      queue.spare.pop_back();
    } else {
      text.reserve(kBufferBytes);
    }
  }
  const bool wake =
      queue.writerIdle || (queue.writerGathering && queue.untakenBytes >= kGatherBytes);
  // Woken while the lock is still held, the writer would only block on it at once.
  lock.unlock();
  if (wake) {
    queue.changed.notify_all();
  }
}

void closeOutput(OutputQueue& queue) {
  std::lock_guard<std::mutex> lock(queue.mutex);
  queue.closed = true;
  queue.changed.notify_all();
}

bool takeOutput(OutputQueue& queue, std::vector<std::string>& taken) {
  std::unique_lock<std::mutex> lock(queue.mutex);
  for (;;) {
    if (queue.closed) {
      break;
    }
    const auto due = queue.lastTaken + kGatherTime;
    const bool gathering = std::chrono::steady_clock::now() < due;
    if (queue.pending.empty() && !gathering) {
      queue.writerIdle = true;
      queue.changed.wait(lock);
      queue.writerIdle = false;
      continue;
    }
    // A producer that waits for room is not kept waiting to gather more.
    if (!queue.pending.empty() &&
        (!gathering || queue.untakenBytes >= kGatherBytes || queue.producerWaiting)) {
      break;
    }
    // Also while nothing is pending yet: right after a write more output is likely on its way,
    // and waiting for it here rather than idle spares a wake-up that would only start the wait.
    queue.writerGathering = true;
    queue.changed.wait_until(lock, due);
    queue.writerGathering = false;
  }
  if (queue.pending.empty()) {
    return false;
  }
  queue.lastTaken = std::chrono::steady_clock::now();
  queue.untakenBytes = 0;
  for (std::string& text : queue.pending) {
    taken.push_back(std::move(text));
  }
  queue.pending.clear();
  return true;
}

void returnOutput(OutputQueue& queue, std::vector<std::string>& taken) {
  std::unique_lock<std::mutex> lock(queue.mutex);
  for (std::string& text : taken) {
    queue.pendingBytes -= text.size();
    if (queue.spare.size() < kSpareBuffers && text.capacity() <= kLargestSpare) {
      text.clear();
      queue.spare.push_back(std::move(text));
    }
  }
  taken.clear();
  const bool wake = queue.producerWaiting;
  lock.unlock();
  if (wake) {
    queue.changed.notify_all();
  }
}

void stopOutput(OutputQueue& queue) {
  std::lock_guard<std::mutex> lock(queue.mutex);
  queue.stopped = true;
  queue.pending.clear();
  queue.pendingBytes = 0;
  queue.untakenBytes = 0;
  queue.changed.notify_all();
}
