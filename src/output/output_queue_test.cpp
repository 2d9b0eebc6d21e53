#include "output/output_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

using Clock = std::chrono::steady_clock;

// Waits up to a few seconds for `flag`, so that a test that would otherwise hang fails instead.
bool becomesTrue(const std::atomic<bool>& flag) {
  for (int i = 0; i < 300 && !flag; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  return flag;
}

std::string taken(OutputQueue& queue) {
  std::vector<std::string> buffers;
  closeOutput(queue);
  std::string text;
  while (takeOutput(queue, buffers)) {
    for (const std::string& buffer : buffers) {
      text += buffer;
    }
    returnOutput(queue, buffers);
  }
  return text;
}

// Output that finds the queue over its limit waits for room until the deadline, and past it is
// dropped and counted, so that a reader that does not read cannot hold the run past its window.
TEST(OutputQueue, DropsWhatFindsItFullOnceTheDeadlineHasPassed) {
  OutputQueue queue(10);
  std::string text = "one report, past the limit\n";
  queueOutput(queue, text, Clock::now() + 1h, 1);  // there was room for it
  EXPECT_TRUE(text.empty());

  // Nobody takes output: the wait ends at the deadline.
  const Clock::time_point start = Clock::now();
  std::atomic<bool> returned = false;
  std::thread producer([&] {
    std::string two = "second\nthird\n";
    queueOutput(queue, two, start + 100ms, 2);
    EXPECT_TRUE(two.empty());
    returned = true;
  });
  const bool ended = becomesTrue(returned);
  EXPECT_TRUE(ended) << "still waiting past the deadline";
  if (!ended) {
    stopOutput(queue);  // lets the producer go
  }
  producer.join();
  EXPECT_GE(Clock::now() - start, 100ms);
  EXPECT_EQ(queue.droppedReports, 2u);

  // Past the deadline nothing waits.
  text = "fourth\n";
  const Clock::time_point late = Clock::now();
  queueOutput(queue, text, late - 1ms, 1);
  EXPECT_LT(Clock::now() - late, 50ms);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(queue.droppedReports, 3u);

  // What was queued is still written.
  EXPECT_EQ(taken(queue), "one report, past the limit\n");
}

TEST(OutputQueue, QueuesPastTheDeadlineWhileThereIsRoom) {
  OutputQueue queue(10);
  std::string text = "first\n";
  queueOutput(queue, text, Clock::now() - 1s, 1);
  text = "second, past the limit now\n";
  queueOutput(queue, text, Clock::now() - 1s, 1);
  EXPECT_EQ(queue.droppedReports, 0u);
  EXPECT_EQ(taken(queue), "first\nsecond, past the limit now\n");
}

}  // namespace
