#include <gtest/gtest.h>

#include "platform/deviceattributes/sim/simulated_device_attributes.h"
#include "platform/testing/task_environment.h"

namespace platform::deviceattributes {
namespace {

TEST(DeviceAttributesTest, ReportsOnlyWatchedKeysLaterOnTheQueue) {
  testing::TaskEnvironment env;
  sim::SimulatedDeviceAttributes sim;
  auto service = DeviceAttributes::shared();
  auto queue = DispatchQueue::create("test.attributes");
  std::vector<std::vector<std::string>> reports;
  auto token = service->registerForBulkChanges({"A", "B"}, queue,
                                               [&](const std::vector<std::string>& keys) {
                                                 reports.push_back(keys);
                                               });
  ASSERT_NE(token, kNoRegistration);
  sim.changeAnswer("A", Value(1));
  sim.reportChange({"C"});
  sim.reportChange({"B", "C", "A"});
  EXPECT_TRUE(reports.empty());
  env.runUntilIdle();
  EXPECT_EQ(reports, (std::vector<std::vector<std::string>>{{"A"}, {"B", "A"}}));
  EXPECT_EQ(service->copyAnswer("A"), Value(1));
  EXPECT_FALSE(service->copyAnswer("B").has_value());
}

TEST(DeviceAttributesTest, CancelDropsAQueuedReportAndBadRegistrationsGetNoToken) {
  testing::TaskEnvironment env;
  sim::SimulatedDeviceAttributes sim;
  auto service = DeviceAttributes::shared();
  auto queue = DispatchQueue::create("test.attributes");
  int reports = 0;
  auto token = service->registerForBulkChanges(
      {"A"}, queue, [&](const std::vector<std::string>&) { ++reports; });
  queue->suspend();
  sim.reportChange({"A"});
  service->cancelBulkChanges(token);
  queue->resume();
  env.runUntilIdle();
  EXPECT_EQ(reports, 0);
  EXPECT_TRUE(sim.registrations().empty());

  auto noop = [](const std::vector<std::string>&) {};
  EXPECT_EQ(service->registerForBulkChanges({}, queue, noop), kNoRegistration);
  EXPECT_EQ(service->registerForBulkChanges({"A"}, nullptr, noop), kNoRegistration);
  EXPECT_EQ(service->registerForBulkChanges({"A"}, queue, nullptr), kNoRegistration);
}

}  // namespace
}  // namespace platform::deviceattributes
