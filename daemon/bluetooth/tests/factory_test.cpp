/*
 * Tests the process-wide factory: it does not exist before the first request, keeps the queue of
 * that request for good, and hands out resources only on that queue. Two tests need a child
 * process, one to see the state before any factory exists and one because the wrong queue ends the
 * process.
 */
#include "daemon/bluetooth/EPFactory.h"

#include <gtest/gtest.h>

#include "daemon/bluetooth/tests/test_support.h"
#include "platform/testing/log_capture.h"

namespace {

TEST(EPFactoryDeathTest, SharedFactoryIsNilBeforeTheFirstRequest) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process: nothing has made the factory yet.
  EXPECT_EXIT(std::exit(EPFactory::sharedFactory() == nullptr && EPFactory::queue() == nullptr ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
}

TEST(EPFactoryTest, SecondRequestWithAnotherQueueReturnsTheFirstFactory) {
  platform::testing::TaskEnvironment env;
  auto factory = theFactory(env);
  ASSERT_TRUE(factory);
  EXPECT_EQ(EPFactory::queue(), VKQueue::registryDaemonQueue()->queue());
  auto other = platform::DispatchQueue::create("test.other");
  std::shared_ptr<EPFactory> second;
  // The request comes from the other queue and also names it, yet neither changes the factory or
  // its queue.
  other->async([&] { second = EPFactory::sharedFactoryWithQueue(other); });
  env.runUntilIdle();
  EXPECT_EQ(second, factory);
  EXPECT_EQ(EPFactory::queue(), VKQueue::registryDaemonQueue()->queue());
  EXPECT_EQ(EPFactory::sharedFactory(), factory);
  EXPECT_TRUE(factory->agentManager());
  EXPECT_EQ(factory->nullManager()->queue(), EPFactory::queue());
}

TEST(EPFactoryTest, NullResourceFromTheFactoryIsAvailable) {
  platform::testing::TaskEnvironment env;
  auto factory = theFactory(env);
  auto owner = std::make_shared<RecordingOwner>();
  EPResourceRef handle;
  onFactoryQueue(env, [&] { handle = factory->newNullResourceWithDelegate(owner); });
  // The owner has been told exactly once by the time the block has run.
  ASSERT_EQ(owner->calls.size(), 1u);
  EXPECT_EQ(owner->calls[0].availability, EPResourceAvailabilityResourceIsAvailable);
  // The handle is released on the factory queue, where it was made.
  onFactoryQueue(env, [&] { handle.reset(); });
}

// The environment is built inside the statement, so it belongs to the child. The foreign block
// runs during runUntilIdle, and the text is matched against what the child writes to stderr.
TEST(EPFactoryDeathTest, HandleRequestFromAForeignQueueStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        platform::testing::TaskEnvironment env;
        auto factory = theFactory(env);
        auto foreign = platform::DispatchQueue::create("test.foreign");
        foreign->async([&] { factory->newCentralManagerWithDelegate(nullptr); });
        env.runUntilIdle();
      },
      "factory queue");
}

TEST(EPFactoryTest, SignallingAProcessNobodyRunsFailsAndSaysSo) {
  platform::testing::LogCapture capture;
  // Signal 0 delivers nothing under POSIX, so even a process with that name would not be
  // disturbed.
  EXPECT_FALSE(EPFactory::signalProcessNamed_withSignal("no-such-proc-x", 0));
  EXPECT_TRUE(capture.contains("Did not find process named no-such-proc-x"));
}

}  // namespace
