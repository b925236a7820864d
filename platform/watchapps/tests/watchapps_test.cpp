/*
 * Checks that removal completions arrive only once the queues run, carry the scripted error, and
 * still arrive from the default backend.
 */
#include "platform/watchapps/watchapps.h"

#include <gtest/gtest.h>

#include "platform/testing/task_environment.h"
#include "platform/watchapps/sim/simulated_watchapps.h"

namespace {

TEST(WatchAppsTest, RemovalCompletesLaterWithTheScriptedError) {
  platform::testing::TaskEnvironment env;
  std::vector<std::string> results;
  auto record = [&](const platform::ErrorRef& error) { results.push_back(error ? error->domain() : "none"); };
  {
    // The block bounds the simulation's life: after it ends, shared() reaches the default backend
    // again.
    platform::watchapps::sim::SimulatedWatchApplicationManager sim;
    auto manager = platform::watchapps::WatchApplicationManager::shared();
    manager->removeAllApplicationUserDataWithCompletion(record);
    EXPECT_TRUE(results.empty()) << "never inside the call";
    env.runUntilIdle();
    sim.setRemovalError(platform::Error::withDescription("test.apps", 4, "busy"));
    manager->removeAllApplicationUserDataWithCompletion(record);
    env.runUntilIdle();
    EXPECT_EQ(sim.removalRequestCount(), 2u);
  }
  // The default backend has nothing to remove.
  platform::watchapps::WatchApplicationManager::shared()->removeAllApplicationUserDataWithCompletion(record);
  env.runUntilIdle();
  // One entry per request, in order: unscripted simulation, scripted error, default backend. A
  // missing or repeated completion would change the list.
  EXPECT_EQ(results, (std::vector<std::string>{"none", "test.apps", "none"}));
}

}  // namespace
