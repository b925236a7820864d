/*
 * Checks the controller against a simulated home screen: a switch call goes in, and the screen
 * state, captured logs, posted notifications and block runs are read back. Queued work waits for
 * env.runUntilIdle(), so the assertions before and after that call separate what happens at once
 * from what is deferred. The last test leaves the fixture aside and covers creation of the shared
 * controller from several threads.
 */
#include "daemon/migration/EPWhirloSystemAppController.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "daemon/migration/testing/SimulatedMigrationFacilities.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "platform/homescreen/sim/simulated_homescreen.h"
#include "platform/notify/notify.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"

namespace {

size_t consentExpiredPosts() {
  auto names = platform::notify::testing::postedNames();
  return std::count(names.begin(), names.end(), std::string(VKMigrationConsentExpiredKestroNotification));
}

class WhirloControllerTest : public ::testing::Test {
 protected:
  // Posted names are kept outside the fixture, so they are cleared on both sides of a test; the
  // exact counts below rely on starting from zero.
  void SetUp() override { platform::notify::testing::reset(); }
  void TearDown() override { platform::notify::testing::reset(); }

  platform::testing::TaskEnvironment env;
  platform::testing::LogCapture logs;
  platform::homescreen::sim::SimulatedHomeScreen screen;
  // Declared after screen because members are built in order, and this initializer already asks
  // HomeScreenServices for the app that the simulated screen then reports on.
  EPWhirloSystemAppController controller{platform::homescreen::HomeScreenServices::shared()->newMigrationApp()};
  platform::DispatchQueueRef queue = platform::DispatchQueue::create("whirlo.test.caller");
};

TEST_F(WhirloControllerTest, ActivationIsDoneOnReturnAndTheBlockRunsLaterOnTheGivenQueue) {
  bool ranOnQueue = false;
  int runs = 0;
  controller.switchSystemApp_queue_block(true, queue, [&] {
    ++runs;
    ranOnQueue = queue->isCurrent();
  });
  EXPECT_TRUE(screen.migrationAppShown());
  EXPECT_EQ(runs, 0);
  env.runUntilIdle();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(ranOnQueue);
  EXPECT_EQ(consentExpiredPosts(), 0u);
  EXPECT_TRUE(logs.contains("EPWhirloController: calling activate"));
  EXPECT_TRUE(logs.contains("EPWhirloController: activate of the migration system app completed"));

  // Without a queue or a block nothing is queued, and nothing crashes.
  controller.switchSystemApp_queue_block(true, nullptr, [&] { ++runs; });
  controller.switchSystemApp_queue_block(true, queue, nullptr);
  env.runUntilIdle();
  EXPECT_EQ(runs, 1);
}

TEST_F(WhirloControllerTest, TerminationPostsConsentExpiredOnceItCompletesAndThenQueuesTheBlock) {
  // Shows the app first, so that the final migrationAppShown() check sees a real change.
  controller.switchSystemApp_queue_block(true, nullptr, nullptr);
  // Holding the termination opens a window in which the request is logged but neither the post nor
  // the block has happened.
  screen.setHoldTerminations(true);
  int runs = 0;
  size_t postsSeenByBlock = 0;
  controller.switchSystemApp_queue_block(false, queue, [&] {
    ++runs;
    // Sampled inside the block, since a count read afterwards could not tell whether the post came
    // first.
    postsSeenByBlock = consentExpiredPosts();
  });
  env.runUntilIdle();
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(consentExpiredPosts(), 0u);
  EXPECT_TRUE(logs.contains("EPWhirloController: calling terminateWithCompletion:"));
  EXPECT_FALSE(logs.contains("terminateWithCompletion: of the migration system app completed"));

  screen.releaseTerminations();
  env.runUntilIdle();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(postsSeenByBlock, 1u);
  EXPECT_EQ(consentExpiredPosts(), 1u);
  EXPECT_FALSE(screen.migrationAppShown());
  EXPECT_TRUE(logs.contains("EPWhirloController: terminateWithCompletion: of the migration system app completed"));
}

TEST_F(WhirloControllerTest, TerminationWithoutABlockStillPostsConsentExpired) {
  controller.switchSystemApp_queue_block(false, nullptr, nullptr);
  // The call above lacks both queue and block, this one just the block; each terminates and posts,
  // which gives the count of 2.
  controller.switchSystemApp_queue_block(false, queue, nullptr);
  env.runUntilIdle();
  EXPECT_EQ(consentExpiredPosts(), 2u);
  EXPECT_EQ(screen.calls(), (std::vector<std::string>{"terminate", "terminate"}));
}

// A plain TEST, as the fixture's controller takes an app handle of its own and would disturb the
// appsMade() count.
TEST(WhirloSharedControllerTest, ConcurrentFirstCallsMakeOneControllerWithOneHandle) {
  platform::homescreen::sim::SimulatedHomeScreen screen;
  EPWhirloSystemAppController::resetSharedInstanceForTesting();
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<EPWhirloSystemAppController>> seen(kThreads);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // i is captured by value because the loop goes on changing it; each thread writes its own
      // slot of the presized vector, so no lock is needed.
      threads.emplace_back([&seen, i] {
        seen[i] = EPWhirloSystemAppController::sharedInstance(migration_testing::facilitiesFromSimulations().homeScreen);
      });
    }
    for (auto& t : threads) t.join();
  }
  ASSERT_NE(seen[0], nullptr);
  for (const auto& c : seen) EXPECT_EQ(c, seen[0]);
  EXPECT_EQ(screen.appsMade(), 1u);
  // The call without arguments returns the existing instance and, as the check after the reset
  // shows, does not create one.
  EXPECT_EQ(EPWhirloController::sharedInstance(), seen[0]);
  EXPECT_EQ(seen[0]->className(), "EPWhirloController");
  EPWhirloSystemAppController::resetSharedInstanceForTesting();
  EXPECT_EQ(EPWhirloController::sharedInstance(), nullptr);
}

}  // namespace
