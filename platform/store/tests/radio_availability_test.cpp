#include <gtest/gtest.h>

#include "platform/store/sim/simulated_radio_availability.h"
#include "platform/testing/task_environment.h"

namespace platform::store {
namespace {

TEST(RadioAvailabilityTest, AbsentUntilSimulatedThenScripted) {
  testing::TaskEnvironment env;
  EXPECT_EQ(RadioAvailabilityController::create(), nullptr);
  {
    sim::SimulatedRadioAvailability radio;
    auto controller = RadioAvailabilityController::create();
    ASSERT_NE(controller, nullptr);
    EXPECT_FALSE(controller->hasLoadedRadioAvailability());
    radio.setFetchAnswer({false, nullptr, 1.0});
    std::optional<bool> available;
    controller->fetchRadioAvailability([&](bool a, const ErrorRef&) { available = a; });
    env.runUntilIdle();
    EXPECT_FALSE(available);
    env.advance(1.0);
    EXPECT_EQ(available, false);
    EXPECT_EQ(radio.fetchCount(), 1u);
    radio.setRadioServicePresent(false);
    EXPECT_EQ(RadioAvailabilityController::create(), nullptr);
  }
  EXPECT_EQ(RadioAvailabilityController::create(), nullptr);
}

}  // namespace
}  // namespace platform::store
