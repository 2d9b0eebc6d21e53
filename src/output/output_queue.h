#ifndef SERVERLIST_OUTPUT_OUTPUT_QUEUE_H_
#define SERVERLIST_OUTPUT_OUTPUT_QUEUE_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

// Rendered output on its way from the receiver to the one thread that writes standard output.
// A reader that is slow or pauses (a pager, a script at work) must not stop the receiver from
// draining the socket, or the kernel drops the replies that find the queue full; so output
// waits here, in arrival order, until the reader takes it.
struct OutputQueue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> pending;  // in arrival order, not yet taken by the writer
  std::size_t untakenBytes = 0;     // in `pending`
  std::chrono::steady_clock::time_point lastTaken{};  // when the writer last took output
  std::size_t pendingBytes = 0;                       // not yet written, taken or not
  std::size_t limit = 0;                              // pendingBytes beyond which queueOutput waits
  std::vector<std::string> spare;                     // written buffers, kept for reuse
  bool closed = false;                                // nothing more will be queued
  bool stopped = false;          // the writer has ended; later output is dropped
  bool writerIdle = false;       // the writer sleeps until output comes
  bool writerGathering = false;  // the writer waits for more output to write in one call
  bool producerWaiting = false;
  std::uint64_t droppedReports = 0;  // reports that found no room once the deadline had passed

  explicit OutputQueue(std::size_t limit) : limit(limit) {}
};

// Output that the reader of standard output has not taken yet waits in memory up to this much;
// only beyond it does receiving wait for the reader. About 300,000 reports.
inline constexpr std::size_t kPendingOutputLimit = std::size_t{256} << 20;

// The writer takes output at most once per kGatherTime unless kGatherBytes are pending. Short
// enough that a person sees no delay; long enough that replies streaming in from the network
// wake the writer a few dozen times a second rather than once each.
inline constexpr std::chrono::milliseconds kGatherTime{20};
inline constexpr std::size_t kGatherBytes = std::size_t{64} << 10;

// Hands the bytes of `text` (`reports` reports) to the writer and leaves in `text` an empty
// buffer (a reused one when there is one). While more than the queue's limit is pending it waits
// for room, but only until `deadline` (the run's window): output that still finds no room then,
// or that comes later and finds none, is dropped, and its reports are added to droppedReports.
// Such reports are never printed, not even once the reader catches up: what was queued before
// them is written, in order, and what comes after them is queued again once there is room, so
// the output lacks them as a whole. A reader that does not read cannot hold the receiver, and so
// the save of the cache, past the window. Once the writer has stopped (the reader went away)
// everything is dropped without a count.
void queueOutput(
    OutputQueue& queue, std::string& text,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
    std::size_t reports = 0);

// Says that nothing more will be queued: the writer ends once it has written what is pending.
void closeOutput(OutputQueue& queue);

// For the writer: waits until output is pending or the queue is closed, then moves everything
// pending into `taken` (in order). Within kGatherTime of the last take, output is gathered until
// that time is up or kGatherBytes are pending, so that a stream of it goes out in few writes and
// wakes the writer once per write; output after a longer pause is taken at once. False when the
// queue is closed and nothing is left.
bool takeOutput(OutputQueue& queue, std::vector<std::string>& taken);

// For the writer: gives back the buffers of `taken` once written, so the producer can reuse
// them, and wakes a producer that waits for room.
void returnOutput(OutputQueue& queue, std::vector<std::string>& taken);

// For the writer: it will write nothing more; pending output is dropped and never waited for.
void stopOutput(OutputQueue& queue);

#endif  // SERVERLIST_OUTPUT_OUTPUT_QUEUE_H_
