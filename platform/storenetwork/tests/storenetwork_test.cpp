/*
 * Checks one simulated store network from before it exists until after it is gone: lookups give
 * nullptr, then the scripted answers, then nullptr again.
 */
#include <gtest/gtest.h>

#include "platform/storenetwork/sim/simulated_store_network.h"
#include "platform/testing/task_environment.h"

namespace platform::storenetwork {
namespace {

TEST(StoreNetworkTest, AbsentUntilSimulatedThenScripted) {
  testing::TaskEnvironment env;
  EXPECT_EQ(NetworkObserver::shared(), nullptr);
  EXPECT_EQ(RadioAvailabilityController::create(), nullptr);
  {
    sim::SimulatedStoreNetwork store;
    store.setNetworkType(NetworkType::kWirelessLAN);
    ASSERT_NE(NetworkObserver::shared(), nullptr);
    EXPECT_EQ(NetworkObserver::shared()->networkType(), 1000);
    // Type 3 lies in the cellular range 1..999; the question is about the argument, not the
    // current type 1000.
    EXPECT_TRUE(NetworkObserver::shared()->isCellularNetworkType(3));
    auto controller = RadioAvailabilityController::create();
    ASSERT_NE(controller, nullptr);
    EXPECT_FALSE(controller->hasLoadedRadioAvailability());
    store.setFetchAnswer({false, nullptr, 1.0});
    std::optional<bool> available;
    controller->fetchRadioAvailability([&](bool a, const ErrorRef&) { available = a; });
    env.runUntilIdle();
    // This tests that the optional is still empty, not that the answer is false: the 1.0 latency
    // needs virtual time to advance.
    EXPECT_FALSE(available);
    env.advance(1.0);
    EXPECT_EQ(available, false);
    EXPECT_EQ(store.fetchCount(), 1u);
    store.setRadioServicePresent(false);
    EXPECT_EQ(RadioAvailabilityController::create(), nullptr);
  }
  EXPECT_EQ(NetworkObserver::shared(), nullptr);
}

}  // namespace
}  // namespace platform::storenetwork
