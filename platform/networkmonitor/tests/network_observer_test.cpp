/*
 * Checks that the shared observer is null outside a simulation and answers with the scripted
 * values inside one.
 */
#include <gtest/gtest.h>

#include "platform/networkmonitor/sim/simulated_network.h"
#include "platform/testing/task_environment.h"

namespace platform::networkmonitor {
namespace {

TEST(NetworkObserverTest, AbsentUntilSimulatedThenScripted) {
  testing::TaskEnvironment env;
  EXPECT_EQ(NetworkObserver::shared(), nullptr);
  {
    sim::SimulatedNetwork network;
    network.setNetworkType(NetworkType::kWirelessLAN);
    ASSERT_NE(NetworkObserver::shared(), nullptr);
    EXPECT_EQ(NetworkObserver::shared()->networkType(), 1000);
    // The answer depends on the argument alone: 3 is cellular although the current type is 1000.
    EXPECT_TRUE(NetworkObserver::shared()->isCellularNetworkType(3));
  }
  EXPECT_EQ(NetworkObserver::shared(), nullptr);
}

}  // namespace
}  // namespace platform::networkmonitor
