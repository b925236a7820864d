/*
 * Checks the default sync backend and the simulated one through the shared service, as client code
 * would use them. Callbacks land on a dispatch queue, so each step makes its requests, drains the
 * environment and then looks at what was collected. Checks made before a drain or a release show
 * that nothing was delivered early.
 */
#include "platform/keychainsync/keychainsync.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/keychainsync/sim/simulated_keychainsync.h"
#include "platform/notify/notify.h"
#include "platform/testing/task_environment.h"

namespace ks = platform::keychainsync;

namespace {

// Collects replies in order; the same index in both vectors belongs to one reply. The callback
// holds a pointer to this object, which must outlive every query made with it.
struct Replies {
  std::vector<ks::ViewMembership> memberships;
  std::vector<platform::ErrorRef> errors;
  ks::KeychainSync::MembershipReply reply() {
    return [this](ks::ViewMembership m, const platform::ErrorRef& e) {
      memberships.push_back(m);
      errors.push_back(e);
    };
  }
};

TEST(KeychainSyncTest, HostBackendIsNeverAMemberAndCannotBackUp) {
  platform::testing::TaskEnvironment env;
  auto queue = platform::DispatchQueue::create("keychainsync.test");
  Replies replies;
  ks::KeychainSync::shared()->queryViewMembership("WatchMigration", queue, replies.reply());
  // The outer optional tells a completion that never ran from one that ran with a null error.
  std::optional<platform::ErrorRef> backupError;
  ks::KeychainSync::shared()->performSecureBackup(queue, [&](const platform::ErrorRef& e) { backupError = e; });
  // Still empty before the drain: the reply must not run inside the call.
  EXPECT_TRUE(replies.memberships.empty());
  env.runUntilIdle();
  EXPECT_EQ(replies.memberships, std::vector<ks::ViewMembership>{ks::ViewMembership::NotMember});
  ASSERT_TRUE(backupError && *backupError);
  EXPECT_TRUE((*backupError)->is(ks::kErrorDomain, ks::kErrorNotAvailable));
}

TEST(KeychainSyncTest, SimulationAnswersPerViewHoldsOnRequestAndPostsChanges) {
  // Posted names are recorded outside this test's objects, so they are cleared at the start and
  // again at the end.
  platform::notify::testing::reset();
  platform::testing::TaskEnvironment env;
  auto queue = platform::DispatchQueue::create("keychainsync.test");
  ks::sim::SimulatedKeychainSync sync;
  // Fetched after the simulation is installed, otherwise it would be the default backend.
  auto service = ks::KeychainSync::shared();
  Replies replies;

  sync.setMembership("WatchMigration", ks::ViewMembership::Member);
  // Repeats the same answer, so only one post is expected for the two calls.
  sync.setMembership("WatchMigration", ks::ViewMembership::Member);
  EXPECT_EQ(platform::notify::testing::postedNames(),
            std::vector<std::string>{ks::kViewMembershipChangedNotification});

  service->queryViewMembership("WatchMigration", queue, replies.reply());
  service->queryViewMembership("Other", queue, replies.reply());
  env.runUntilIdle();
  EXPECT_EQ(replies.memberships, (std::vector<ks::ViewMembership>{ks::ViewMembership::Member,
                                                                   ks::ViewMembership::NotMember}));

  sync.setHoldQueries(true);
  service->queryViewMembership("WatchMigration", queue, replies.reply());
  // Changes the answer while the query is held. Member is passed along with an error, so the
  // release must deliver Unknown and that error.
  sync.setMembership("WatchMigration", ks::ViewMembership::Member, platform::Error::make("test", 7));
  env.runUntilIdle();
  EXPECT_EQ(replies.memberships.size(), 2u);
  EXPECT_EQ(sync.pendingQueries(), 1u);
  sync.releaseQueries();
  env.runUntilIdle();
  ASSERT_EQ(replies.memberships.size(), 3u);
  EXPECT_EQ(replies.memberships[2], ks::ViewMembership::Unknown);
  EXPECT_TRUE(replies.errors[2] && replies.errors[2]->is("test", 7));
  EXPECT_EQ(sync.queries(), (std::vector<std::string>{"WatchMigration", "Other", "WatchMigration"}));

  sync.setHoldBackups(true);
  sync.setBackupError(platform::Error::make("test", 9));
  int completions = 0;
  service->performSecureBackup(queue, [&](const platform::ErrorRef& e) {
    ++completions;
    EXPECT_TRUE(e && e->is("test", 9));
  });
  env.runUntilIdle();
  EXPECT_EQ(completions, 0);
  sync.releaseBackups();
  env.runUntilIdle();
  EXPECT_EQ(completions, 1);
  // The backup was counted when requested; holding and releasing it does not count it again.
  EXPECT_EQ(sync.backupCount(), 1u);
  platform::notify::testing::reset();
}

}  // namespace
