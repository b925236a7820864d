/*
 * Checks the default metric service and its simulation through the shared slot, as a client would,
 * then checks that undoing nested simulations in the wrong order ends the process.
 */
#include "platform/diagnostics/diagnostics.h"

#include <gtest/gtest.h>

#include "platform/diagnostics/sim/simulated_diagnostics.h"

namespace platform::diagnostics {
namespace {

TEST(Diagnostics, TheSimulationRecordsAcceptedRecordsAndCanRefuse) {
  // This runs before the simulation is made, so it reaches the default backend and must leave no
  // trace in the counts below.
  EXPECT_TRUE(MetricService::shared()->openConnection(54, true)->submit(std::make_shared<MetricContainer>(1)))
      << "the default backend accepts";
  sim::SimulatedMetricService service;
  auto connection = MetricService::shared()->openConnection(54, true);
  // The upper 16 bits of 0x360002 are 0x36, which is 54, the component the connection was opened
  // for; the lower bits give record 2.
  auto container = connection->newContainer(0x360002);
  ASSERT_TRUE(container);
  container->setMetric({1, 2, 3}, "Record");
  EXPECT_TRUE(connection->submit(container));
  service.setRejectsSubmissions(true);
  // The same container goes in twice: the first is stored and the second only raises
  // rejectedCount(), hence one of each below.
  EXPECT_FALSE(connection->submit(container));
  service.setRefusesContainers(true);
  EXPECT_FALSE(connection->newContainer(0x360002));

  ASSERT_EQ(service.submissions().size(), 1u);
  EXPECT_EQ(service.submissions()[0].component, 54u);
  EXPECT_EQ(service.submissions()[0].identifier, 0x360002u);
  EXPECT_EQ(service.submissions()[0].className, "Record");
  EXPECT_EQ(service.submissions()[0].metric, (Data{1, 2, 3}));
  EXPECT_EQ(service.rejectedCount(), 1u);
  ASSERT_EQ(service.openings().size(), 1u);
  EXPECT_TRUE(service.openings()[0].waitForConfiguration);
}

}  // namespace
}  // namespace platform::diagnostics

// Simulations nest; one let go before a simulation made after it would put back the wrong
// service, so the process stops and names the service.
TEST(SimulatedMetricServiceDeathTest, DestroyedOutOfOrderStopsTheProcessWithItsName) {
  // The threadsafe style runs the test binary afresh for the child, so it does not inherit locks
  // held by other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in the child process, so the aborted nesting leaves the parent's slot
  // untouched.
  EXPECT_DEATH(
      {
        auto outer = std::make_unique<platform::diagnostics::sim::SimulatedMetricService>();
        auto inner = std::make_unique<platform::diagnostics::sim::SimulatedMetricService>();
        outer.reset();
      },
      "MetricService: an override was undone out of order");
}
