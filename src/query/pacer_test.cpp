#include "query/pacer.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kUsualQueue = 425984;    // what net.core.rmem_max = 212992 grants
constexpr std::size_t kRootQueue = 128 << 20;  // what the program asks for and root gets
const Deadline kStart = Deadline() + 1h;

TEST(Pacer, SendsEverythingAtOnceWhereTheQueueHoldsTheLargestList) {
  Pacer pacer = makePacer(kRootQueue, kRootQueue, kStart);
  EXPECT_FALSE(pacer.paced);
  observeQueue(pacer, kRootQueue, 1000, kStart);
  EXPECT_EQ(takeRequests(pacer, 50000, kStart), 50000u);
  EXPECT_EQ(nextRequestsAt(pacer, 1, kStart), kStart);
}

TEST(Pacer, SpreadsRequestsOverTimeWhereTheQueueIsSmall) {
  Pacer pacer = makePacer(kUsualQueue, kRootQueue, kStart);
  ASSERT_TRUE(pacer.paced);
  // A quarter of the 184 replies the queue holds may go at once, then no more until the budget
  // refills at the rate.
  EXPECT_EQ(takeRequests(pacer, 1000, kStart), 46u);
  EXPECT_EQ(takeRequests(pacer, 1000, kStart), 0u);
  const Deadline next = nextRequestsAt(pacer, 10, kStart);
  EXPECT_GT(next, kStart);
  EXPECT_EQ(takeRequests(pacer, 1000, next), 10u);
  // Never more than are waiting.
  EXPECT_EQ(takeRequests(pacer, 3, next + 1s), 3u);
}

TEST(Pacer, HalvesTheRateWhenTheQueueFillsOrTheKernelDrops) {
  Pacer pacer = makePacer(8 << 20, kRootQueue, kStart);
  const double start = pacer.rate;
  observeQueue(pacer, (8 << 20) * 3 / 4, 0, kStart + 1ms);
  EXPECT_DOUBLE_EQ(pacer.rate, start / 2);
  // One cut per interval: a reading right after still shows the old fill.
  observeQueue(pacer, (8 << 20) * 3 / 4, 0, kStart + 2ms);
  EXPECT_DOUBLE_EQ(pacer.rate, start / 2);
  // A drop halves it again and empties the budget at once.
  observeQueue(pacer, 0, 7, kStart + 50ms);
  EXPECT_DOUBLE_EQ(pacer.rate, start / 4);
  EXPECT_EQ(takeRequests(pacer, 1000, kStart + 50ms), 0u);
  // Never below what still sends 50,000 requests in 2 s.
  for (int i = 0; i < 40; ++i) {
    observeQueue(pacer, 0, 8 + i, kStart + 100ms + i * 10ms);
  }
  EXPECT_DOUBLE_EQ(pacer.rate, pacer.minimumRate);
}

TEST(Pacer, GrowsTheRateWhileTheQueueStaysNearlyEmptyUpToWhatTheReceiverTakes) {
  Pacer pacer = makePacer(kUsualQueue, kRootQueue, kStart);
  const double start = pacer.rate;
  observeQueue(pacer, 0, 0, kStart + 100ms);
  EXPECT_DOUBLE_EQ(pacer.rate, start * 2);
  // A receiver that did 1,000 units of work in 10 ms takes 25,000 requests a second while busy
  // only half its time; the floor still holds.
  observeWork(pacer, 1000, 10ms);
  EXPECT_DOUBLE_EQ(pacer.rate, 25000);
  for (int i = 1; i <= 10; ++i) {
    observeQueue(pacer, 0, 0, kStart + 100ms + i * 100ms);
  }
  EXPECT_DOUBLE_EQ(pacer.rate, pacer.maximumRate);
}

TEST(Pacer, KeepsHalfTheQueueFreeForRepliesThatComeStraightBack) {
  Pacer pacer = makePacer(kUsualQueue, kRootQueue, kStart);
  // 40% full: room for 10% of the queue, about 18 replies, though 46 are in the budget.
  observeQueue(pacer, kUsualQueue * 2 / 5, 0, kStart);
  EXPECT_EQ(takeRequests(pacer, 1000, kStart), 18u);
  observeQueue(pacer, kUsualQueue * 3 / 5, 0, kStart + 1s);
  EXPECT_EQ(takeRequests(pacer, 1000, kStart + 1s), 0u);
}

}  // namespace
