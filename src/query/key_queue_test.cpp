#include "query/key_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>

namespace {

// Against a deque, through every way the room is made: growing from none and from a little,
// moving the keys down when the front is free, and growing again while keys wait.
TEST(KeyQueue, KeepsTheOrderInWhichKeysCameWhateverRoomItStartsWith) {
  for (const std::size_t room : {0u, 1u, 5u, 64u}) {
    SCOPED_TRACE(room);
    KeyQueue<std::uint64_t> queue(room);
    std::deque<std::uint64_t> expected;
    std::mt19937 random(7);
    std::uint64_t next = 0;
    for (int step = 0; step < 2000; ++step) {
      const std::size_t pushes = random() % 40;
      for (std::size_t i = 0; i < pushes; ++i) {
        queue.push(next);
        expected.push_back(next++);
      }
      ASSERT_EQ(queue.size(), expected.size());
      for (std::size_t i = 0; i < expected.size(); i += 7) {
        ASSERT_EQ(queue[i], expected[i]) << "step " << step << ", key " << i;
      }
      const std::size_t drops = expected.empty() ? 0 : random() % (expected.size() + 1);
      queue.dropFront(drops);
      expected.erase(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(drops));
      ASSERT_EQ(queue.empty(), expected.empty());
    }
  }
}

}  // namespace
