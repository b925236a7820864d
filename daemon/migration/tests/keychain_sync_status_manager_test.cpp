/*
 * Drives the keychain sync status manager on a simulated clock and keychain service, and checks
 * when it polls and what its observers hear. Each test calls start(), which builds the manager on
 * the owner queue with one recording observer, then moves time with env and compares queries made
 * with values delivered. settle() uses up the two polls that follow a launch, so later counts
 * start from 2. Changing the simulated membership posts the notification that leads to another
 * poll ten seconds later.
 */
#include "daemon/migration/VKKeychainSyncStatusManager.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "daemon/migration/testing/SimulatedMigrationFacilities.h"
#include "platform/keychainsync/sim/simulated_keychainsync.h"
#include "platform/notify/notify.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"

namespace ks = platform::keychainsync;

namespace {

// Keeps values in delivery order, so a repeated or missing call shows up in a plain vector
// comparison. The queue check is skipped while expectedQueue is null, and one call on a wrong
// queue leaves the flag false for good.
struct RecordingObserver : VKKeychainSyncStatusManagerObserver {
  platform::DispatchQueueRef expectedQueue;
  std::mutex mutex;
  std::vector<bool> seen;
  bool allOnExpectedQueue = true;
  void keychainSyncStatusDidChange(bool enabled) override {
    std::lock_guard lock(mutex);
    seen.push_back(enabled);
    if (expectedQueue && !expectedQueue->isCurrent()) allOnExpectedQueue = false;
  }
};

class KeychainSyncStatusManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::notify::testing::reset(); }
  void TearDown() override {
    // The manager goes first, while the clock, the simulation and the notify registrations still
    // exist.
    manager.reset();
    platform::notify::testing::reset();
  }

  void start() {
    manager = VKKeychainSyncStatusManager::initWithQueue_keychainSync(
        owner, migration_testing::facilitiesFromSimulations().keychainSync);
    // Set before addObserver, because an observer added once an answer exists is called at once.
    observer->expectedQueue = owner;
    manager->addObserver(observer);
  }
  // The first poll and the one the launch schedules 10 s after it.
  void settle() {
    env.runUntilIdle();
    env.advance(VKKeychainSyncStatusManager::kQueryDelaySeconds);
  }

  platform::testing::TaskEnvironment env;
  platform::testing::LogCapture logs;
  ks::sim::SimulatedKeychainSync sync;
  platform::DispatchQueueRef owner = platform::DispatchQueue::create("keychainsync.owner");
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
  std::shared_ptr<VKKeychainSyncStatusManager> manager;
};

TEST_F(KeychainSyncStatusManagerTest, TheFirstAnswerIsDeliveredEvenWhenDisabledAndOnlyChangesAfterIt) {
  start();
  env.runUntilIdle();
  EXPECT_EQ(sync.queries(), std::vector<std::string>{"WatchMigration"});
  EXPECT_EQ(observer->seen, std::vector<bool>{false});
  EXPECT_TRUE(logs.contains("VKKeychainSyncStatusManager: Registering for Keychain Sync status change notification."));
  EXPECT_TRUE(logs.contains("VKKeychainSyncStatusManager: Polling keychain sync status..."));
  EXPECT_TRUE(logs.contains("VKKeychainSyncStatusManager: Keychain sync status poll done- keychain sync is DISABLED"));
  EXPECT_TRUE(logs.contains("VKKeychainSyncStatusManager: Notifying clients that keychain sync is DISABLED"));

  // The second poll gives the same answer, so the query count rises but the observer hears
  // nothing.
  env.advance(VKKeychainSyncStatusManager::kQueryDelaySeconds);
  EXPECT_EQ(sync.queries().size(), 2u);
  EXPECT_EQ(observer->seen, std::vector<bool>{false});

  sync.setMembership("WatchMigration", ks::ViewMembership::Member);
  env.advance(VKKeychainSyncStatusManager::kQueryDelaySeconds);
  EXPECT_EQ(sync.queries().size(), 3u);
  EXPECT_EQ(observer->seen, (std::vector<bool>{false, true}));
  EXPECT_TRUE(observer->allOnExpectedQueue);
  EXPECT_TRUE(manager->enabled());

  // A membership with an error counts as off.
  sync.setMembership("WatchMigration", ks::ViewMembership::Member, platform::Error::make("test", 3));
  env.advance(VKKeychainSyncStatusManager::kQueryDelaySeconds);
  EXPECT_EQ(observer->seen, (std::vector<bool>{false, true, false}));
  EXPECT_TRUE(logs.contains("VKKeychainSyncStatusManager: Error test:3"));
  EXPECT_FALSE(manager->enabled());
}

TEST_F(KeychainSyncStatusManagerTest, ChangeNotificationsAreDebouncedIntoOnePollTenSecondsAfterTheLast) {
  start();
  settle();
  ASSERT_EQ(sync.queries().size(), 2u);
  // Posts fall at seconds 0 to 9 and each restarts the wait. The loop ends at second 10 and the
  // poll is due at 9 + 10 = 19: after 8.5 more seconds it is 18.5 and nothing has run, and the
  // last half second reaches it.
  for (int i = 0; i < 10; ++i) {
    platform::notify::post(ks::kViewMembershipChangedNotification);
    env.advance(1);
  }
  EXPECT_EQ(sync.queries().size(), 2u);
  env.advance(8.5);
  EXPECT_EQ(sync.queries().size(), 2u);
  env.advance(0.5);
  EXPECT_EQ(sync.queries().size(), 3u);
  env.advance(60);
  EXPECT_EQ(sync.queries().size(), 3u);
}

TEST_F(KeychainSyncStatusManagerTest, AChangeDuringAPollLeadsToAnotherPollAfterIt) {
  start();
  settle();
  platform::notify::post(ks::kViewMembershipChangedNotification);
  // Held only after settle(), so the query that gets stuck is the one caused by the post above.
  sync.setHoldQueries(true);
  env.advance(VKKeychainSyncStatusManager::kQueryDelaySeconds);
  ASSERT_EQ(sync.pendingQueries(), 1u);
  sync.setMembership("WatchMigration", ks::ViewMembership::Member);  // posts while the poll runs
  env.advance(30);
  EXPECT_EQ(sync.queries().size(), 3u);  // nothing new while it runs

  sync.setHoldQueries(false);
  sync.releaseQueries();
  env.runUntilIdle();
  // The released query already reports the new membership, yet the change remembered during the
  // poll still leads to a fourth one.
  EXPECT_EQ(observer->seen, (std::vector<bool>{false, true}));
  env.advance(VKKeychainSyncStatusManager::kQueryDelaySeconds);
  EXPECT_EQ(sync.queries().size(), 4u);
}

TEST_F(KeychainSyncStatusManagerTest, EnabledBeforeAnyAnswerGivesUpAfterFiveSecondsAndCachesDisabled) {
  sync.setHoldQueries(true);
  sync.setMembership("WatchMigration", ks::ViewMembership::Member);
  start();
  // enabled() waits in simulated time, so the five seconds can be compared to the nanosecond.
  const int64_t before = env.elapsedMonotonicNanos();
  EXPECT_FALSE(manager->enabled());
  EXPECT_EQ(env.elapsedMonotonicNanos() - before, 5'000'000'000);
  EXPECT_TRUE(logs.contains(
      "VKKeychainSyncStatusManager: Keychain sync status poll timed out!!! Assuming keychain sync is disabled!"));
  env.runUntilIdle();
  // The assumed value counts as a first answer and is delivered like a real one.
  EXPECT_EQ(observer->seen, std::vector<bool>{false});

  // Once an answer exists, nothing waits, and a late real answer still gets through.
  const int64_t again = env.elapsedMonotonicNanos();
  EXPECT_FALSE(manager->enabled());
  EXPECT_EQ(env.elapsedMonotonicNanos(), again);
  sync.releaseQueries();
  env.runUntilIdle();
  EXPECT_EQ(observer->seen, (std::vector<bool>{false, true}));
  EXPECT_TRUE(manager->enabled());
}

TEST_F(KeychainSyncStatusManagerTest, AnObserverAddedAfterTheFirstAnswerIsToldAtOnceAndRemovedOnesAreNot) {
  sync.setMembership("WatchMigration", ks::ViewMembership::Member);
  start();
  env.runUntilIdle();
  auto late = std::make_shared<RecordingObserver>();
  manager->addObserver(late);
  // env is not run after addObserver, so the value must arrive before that call returns.
  EXPECT_EQ(late->seen, std::vector<bool>{true});

  manager->removeObserver(late.get());
  sync.setMembership("WatchMigration", ks::ViewMembership::NotMember);
  // Twenty seconds cover the debounced poll. The first observer hearing false shows that the poll
  // ran and that the removed one was skipped.
  env.advance(2 * VKKeychainSyncStatusManager::kQueryDelaySeconds);
  EXPECT_EQ(late->seen, std::vector<bool>{true});
  EXPECT_EQ(observer->seen, (std::vector<bool>{true, false}));
}

TEST_F(KeychainSyncStatusManagerTest, AfterDestructionNotificationsNoLongerPoll) {
  start();
  settle();
  const size_t polls = sync.queries().size();
  manager.reset();
  platform::notify::post(ks::kViewMembershipChangedNotification);
  env.advance(60);
  EXPECT_EQ(sync.queries().size(), polls);
}

}  // namespace
