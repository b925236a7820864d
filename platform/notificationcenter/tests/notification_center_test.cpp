/*
 * Checks, on centers local to each test, that delivery waits for the observer's queue and that
 * removal also drops a delivery already queued.
 */
#include <gtest/gtest.h>

#include "platform/notificationcenter/notification_center.h"
#include "platform/testing/task_environment.h"

namespace platform {
namespace {

TEST(NotificationCenterTest, DeliversLaterOnTheObserversQueueOncePerPost) {
  testing::TaskEnvironment env;
  NotificationCenter center;
  auto queue = DispatchQueue::create("test.observer");
  int calls = 0;
  bool onQueue = false;
  // The block captures locals by reference, so the queue has to be drained before the test
  // returns.
  auto token = center.addObserverForName_queue_usingBlock("A", queue, [&](const Notification& n) {
    ++calls;
    onQueue = queue->isCurrent();
    EXPECT_EQ(n.name, "A");
  });
  ASSERT_TRUE(token);
  center.postNotificationName_userInfo("A");
  // Nobody observes "B", so this post adds nothing and the count ends at 1.
  center.postNotificationName_userInfo("B");
  EXPECT_EQ(calls, 0);
  env.runUntilIdle();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(onQueue);
}

TEST(NotificationCenterTest, RemovedObserverMissesEvenAQueuedDelivery) {
  testing::TaskEnvironment env;
  NotificationCenter center;
  auto queue = DispatchQueue::create("test.observer");
  int calls = 0;
  auto token = center.addObserverForName_queue_usingBlock("A", queue,
                                                          [&](const Notification&) { ++calls; });
  // Suspending the queue holds the delivery back, so the removal surely falls between the post and
  // the run.
  queue->suspend();
  center.postNotificationName_userInfo("A");
  center.removeObserver(token);
  queue->resume();
  env.runUntilIdle();
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(center.observerCount("A"), 0u);
  // A missing queue yields a null token.
  EXPECT_FALSE(center.addObserverForName_queue_usingBlock("A", nullptr, [](const Notification&) {}));
}

}  // namespace
}  // namespace platform
