/*
 * Passes text from producers to one writer under a mutex and condition variable: queueOutput moves
 * each text into the pending list, takeOutput hands the whole list over once enough bytes or time
 * have gathered or the queue is closed, and returnOutput gives the buffers back for reuse.
 * pendingBytes counts texts from queueing until their return, untakenBytes only those not yet
 * taken. stopOutput discards everything and frees waiting producers.
 */
#include "common/output_queue.h"

#include <utility>

namespace {

// Enough buffers for the writer and the receiver to hand them back and forth without new
// allocations, and no more: a buffer that grew for one huge batch is not kept.
constexpr std::size_t kSpareBuffers = 8;
constexpr std::size_t kLargestSpare = 1 << 20;

}  // namespace

void queueOutput(OutputQueue& queue, std::string& text) {
  if (text.empty()) {
    return;
  }
  std::unique_lock<std::mutex> lock(queue.mutex);
  // Room is checked before adding, so one text may carry pendingBytes past the limit; a producer
  // blocks only once the queue is already over it.
  while (!queue.stopped && queue.pendingBytes > queue.limit) {
    queue.producerWaiting = true;
    queue.changed.wait(lock);
    queue.producerWaiting = false;
  }
  if (queue.stopped) {
    text.clear();
    return;
  }
  if (queue.pending.empty()) {
    queue.firstUntaken = std::chrono::steady_clock::now();
  }
  queue.pendingBytes += text.size();
  queue.untakenBytes += text.size();
  queue.pending.push_back(std::move(text));
  text = std::string();
  // The caller gets back a cleared spare buffer, or an empty string when none is left.
  if (!queue.spare.empty()) {
    text = std::move(queue.spare.back());
    queue.spare.pop_back();
  }
  if (queue.writerIdle || (queue.writerGathering && queue.untakenBytes >= kGatherBytes)) {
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
    if (queue.pending.empty()) {
      queue.writerIdle = true;
      queue.changed.wait(lock);
      queue.writerIdle = false;
      continue;
    }
    // A producer that waits for room is not kept waiting to gather more.
    const auto due = queue.firstUntaken + kGatherTime;
    if (queue.untakenBytes >= kGatherBytes || queue.producerWaiting ||
        std::chrono::steady_clock::now() >= due) {
      break;
    }
    queue.writerGathering = true;
    queue.changed.wait_until(lock, due);
    queue.writerGathering = false;
  }
  // Reached with nothing pending only after the queue is closed.
  if (queue.pending.empty()) {
    return false;
  }
  queue.untakenBytes = 0;
  for (std::string& text : queue.pending) {
    taken.push_back(std::move(text));
  }
  queue.pending.clear();
  return true;
}

void returnOutput(OutputQueue& queue, std::vector<std::string>& taken) {
  std::lock_guard<std::mutex> lock(queue.mutex);
  for (std::string& text : taken) {
    // Subtracting each text's size undoes what queueOutput added, so taken texts must come back
    // with the sizes they had.
    queue.pendingBytes -= text.size();
    if (queue.spare.size() < kSpareBuffers && text.capacity() <= kLargestSpare) {
      text.clear();
      queue.spare.push_back(std::move(text));
    }
  }
  taken.clear();
  if (queue.producerWaiting) {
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
