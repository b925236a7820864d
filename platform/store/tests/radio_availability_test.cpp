/*
 * Checks that a radio availability controller can be created only while a simulation is live and
 * its service present, and that a scripted fetch answers after its delay on the queue passed in.
 */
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
    auto queue = DispatchQueue::create("com.orvix.test.radio-availability");
    std::optional<bool> available;
    bool onQueue = false;
    controller->fetchRadioAvailability(queue, [&](bool a, const ErrorRef&) {
      onQueue = queue->isCurrent();
      available = a;
    });
    env.runUntilIdle();
    // Running until idle does not move the clock, so the answer due after 1.0 second is still
    // pending.
    EXPECT_FALSE(available);
    env.advance(1.0);
    // An empty optional does not equal false, so this also proves that an answer arrived.
    EXPECT_EQ(available, false);
    EXPECT_TRUE(onQueue);
    EXPECT_EQ(radio.fetchCount(), 1u);
    radio.setRadioServicePresent(false);
    EXPECT_EQ(RadioAvailabilityController::create(), nullptr);
  }
  EXPECT_EQ(RadioAvailabilityController::create(), nullptr);
}

}  // namespace
}  // namespace platform::store
