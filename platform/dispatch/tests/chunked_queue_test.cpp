// The queues' and the pool's entry list: the order of entries pushed at either end across
// chunk boundaries, what it keeps of its memory, and that every entry it held is destroyed
// exactly once, by its pop or with the list.

#include "platform/dispatch/chunked_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>

namespace platform::dispatch_internal {
namespace {

constexpr size_t kChunk = ChunkedQueue<int>::kChunkSize;

// Against a deque, through runs that cross chunk boundaries at both ends and empty the
// list between them.
TEST(ChunkedQueueTest, KeepsTheOrderOfADequeAtBothEnds) {
  struct Case {
    const char* name;
    unsigned seed;
    int frontPushPercent;
    int popPercent;
  };
  const Case cases[] = {
      {"back pushes only, drained often", 1, 0, 45},
      {"back pushes, long runs", 2, 0, 20},
      {"front pushes only", 3, 100, 40},
      {"both ends", 4, 50, 40},
      {"mostly front, rarely popped", 5, 80, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(c.seed);
    std::uniform_int_distribution<int> percent(0, 99);
    ChunkedQueue<int> list;
    std::deque<int> expected;
    int next = 0;
    for (int step = 0; step < 20000; ++step) {
      if (!expected.empty() && percent(random) < c.popPercent) {
        ASSERT_EQ(list.front(), expected.front()) << "step " << step;
        list.pop_front();
        expected.pop_front();
      } else if (percent(random) < c.frontPushPercent) {
        list.push_front(next);
        expected.push_front(next++);
      } else {
        list.push_back(next);
        expected.push_back(next++);
      }
      ASSERT_EQ(list.size(), expected.size());
      ASSERT_EQ(list.empty(), expected.empty());
    }
    while (!expected.empty()) {
      ASSERT_EQ(list.front(), expected.front());
      list.pop_front();
      expected.pop_front();
    }
    EXPECT_TRUE(list.empty());
  }
}

TEST(ChunkedQueueTest, AShortListAllocatesNothingAndALongOneGivesBackWhatItDrains) {
  ChunkedQueue<int> list;
  EXPECT_EQ(list.chunksHeld(), 0u);
  // Filled and drained a few at a time, across a chunk boundary again and again.
  for (int round = 0; round < 100; ++round) {
    for (int i = 0; i < 3; ++i) list.push_back(i);
    while (!list.empty()) list.pop_front();
    ASSERT_LE(list.chunksHeld(), 2u) << "round " << round;
  }
  for (size_t i = 0; i < 100 * kChunk; ++i) list.push_back(static_cast<int>(i));
  EXPECT_GE(list.chunksHeld(), 100u);
  while (!list.empty()) list.pop_front();
  EXPECT_LE(list.chunksHeld(), 2u);
  // Entries put back at the front of an emptied list chain chunks ahead of its last.
  for (size_t i = 0; i < 3 * kChunk; ++i) list.push_front(static_cast<int>(i));
  while (!list.empty()) list.pop_front();
  EXPECT_LE(list.chunksHeld(), 2u);
}

TEST(ChunkedQueueTest, EveryEntryIsDestroyedOnceByItsPopOrWithTheList) {
  auto token = std::make_shared<int>(0);
  {
    ChunkedQueue<std::shared_ptr<int>> list;
    for (size_t i = 0; i < 3 * kChunk + 1; ++i) list.push_back(token);
    for (size_t i = 0; i < kChunk; ++i) list.push_front(token);
    EXPECT_EQ(token.use_count(), static_cast<long>(4 * kChunk + 2));
    // A popped entry lets go of what it held at once, not when its slot is reused.
    for (size_t i = 0; i < kChunk + 1; ++i) list.pop_front();
    EXPECT_EQ(token.use_count(), static_cast<long>(3 * kChunk + 1));
  }
  EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
}  // namespace platform::dispatch_internal
