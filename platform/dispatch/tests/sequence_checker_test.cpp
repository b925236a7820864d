/*
 * Exercises the sequence check through a small class whose one method is guarded by it. The first
 * test calls that method from the owner queue and from a queue that targets it, and expects both
 * calls to count. The second expects the process to stop when the call comes from an unrelated
 * queue or from a thread that is on no queue.
 */
#include "platform/dispatch/sequence_checker.h"

#include <gtest/gtest.h>

#include "platform/testing/task_environment.h"

namespace {

class Owned {
 public:
  explicit Owned(platform::DispatchQueueRef queue) : sequence_("Owned", std::move(queue)) {}
  void touch() {
    VESK_CHECK_SEQUENCE(sequence_);
    ++touches;
  }
  int touches = 0;

 private:
  platform::SequenceChecker sequence_;
};

TEST(SequenceCheckerTest, PassesOnItsQueueAndOnQueuesTargetingIt) {
  platform::testing::TaskEnvironment env;
  auto owner = platform::DispatchQueue::create("owner");
  auto gate = platform::DispatchQueue::create("gate", {}, owner);
  Owned owned(owner);
  owner->async([&] { owned.touch(); });
  gate->async([&] { owned.touch(); });
  env.runUntilIdle();
  EXPECT_EQ(owned.touches, 2);
}

TEST(SequenceCheckerDeathTest, AnotherQueueStopsTheProcessNamingTheEntryAndTheQueue) {
  // The threadsafe style re-executes the test binary for the child instead of carrying on after a
  // bare fork, which matters once queue threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        platform::testing::TaskEnvironment env;
        auto owner = platform::DispatchQueue::create("owner");
        auto other = platform::DispatchQueue::create("other");
        Owned owned(owner);
        other->async([&] { owned.touch(); });
        env.runUntilIdle();
      },
      "Owned::touch: must run on queue \"owner\"");
  EXPECT_DEATH(
      {
        auto owner = platform::DispatchQueue::create("owner");
        Owned owned(owner);
        owned.touch();  // from no queue at all
      },
      "Owned::touch: must run on queue \"owner\"");
}

}  // namespace
