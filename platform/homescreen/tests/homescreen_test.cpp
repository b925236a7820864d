/*
 * Checks one rule on the default backend and then on a simulated screen: a termination's
 * completion runs when the task environment is run, not inside terminate.
 */
#include "platform/homescreen/homescreen.h"

#include <gtest/gtest.h>

#include "platform/homescreen/sim/simulated_homescreen.h"
#include "platform/testing/task_environment.h"

namespace hs = platform::homescreen;

namespace {

TEST(HomeScreenTest, TerminationCompletesLaterOnBothBackends) {
  platform::testing::TaskEnvironment env;
  int completions = 0;
  {
    auto app = hs::HomeScreenServices::shared()->newMigrationApp();
    app->activate();
    app->terminate([&] { ++completions; });
    // A null completion has to be accepted too; it leaves the count at one.
    app->terminate(nullptr);
    EXPECT_EQ(completions, 0);
    env.runUntilIdle();
    EXPECT_EQ(completions, 1);
  }
  {
    hs::sim::SimulatedHomeScreen screen;
    auto app = hs::HomeScreenServices::shared()->newMigrationApp();
    EXPECT_EQ(screen.appsMade(), 1u);
    app->activate();
    EXPECT_TRUE(screen.migrationAppShown());
    screen.setHoldTerminations(true);
    app->terminate([&] { ++completions; });
    // Held terminations stay pending even when the environment runs idle, so the count is still 1
    // from the first block.
    env.runUntilIdle();
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(screen.pendingTerminations(), 1u);
    EXPECT_TRUE(screen.migrationAppShown());
    // Releasing only queues the completion; the next run delivers it.
    screen.releaseTerminations();
    EXPECT_EQ(completions, 1);
    env.runUntilIdle();
    EXPECT_EQ(completions, 2);
    EXPECT_FALSE(screen.migrationAppShown());
    EXPECT_EQ(screen.calls(), (std::vector<std::string>{"activate", "terminate"}));
  }
}

}  // namespace
