/*
 * Checks bulk change reports against the simulated service and the serial number lookup against
 * the default backend. The first two tests install a simulation, register through
 * DeviceAttributes::shared() and let a TaskEnvironment run the queue. The last one creates no
 * simulation and points the system root at a temporary directory instead.
 */
#include <gtest/gtest.h>

#include "platform/device/health_product_versions.h"
#include "platform/deviceattributes/sim/simulated_device_attributes.h"
#include "platform/files/files.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/task_environment.h"
#include "platform/files/paths.h"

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
  // Three changes have been reported by now, yet nothing may arrive before the environment runs
  // the queue.
  EXPECT_TRUE(reports.empty());
  env.runUntilIdle();
  // The report of {"C"} matches no watched key and yields nothing. {"B", "C", "A"} is cut down to
  // {"B", "A"}, in the order of the report and not in the {"A", "B"} order of the registration.
  EXPECT_EQ(reports, (std::vector<std::vector<std::string>>{{"A"}, {"B", "A"}}));
  EXPECT_EQ(service->copyAnswer("A"), Value(1));
  // Reporting "B" as changed stored no answer for it.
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
  // Suspending the queue holds the report back, so the cancel is sure to fall between queueing and
  // running. Without it the test could not tell a dropped report from one that was never queued in
  // time.
  queue->suspend();
  sim.reportChange({"A"});
  service->cancelBulkChanges(token);
  queue->resume();
  env.runUntilIdle();
  EXPECT_EQ(reports, 0);
  EXPECT_TRUE(sim.registrations().empty());

  auto noop = [](const std::vector<std::string>&) {};
  // Each of these three calls lacks exactly one thing: the keys, the queue, then the handler.
  EXPECT_EQ(service->registerForBulkChanges({}, queue, noop), kNoRegistration);
  EXPECT_EQ(service->registerForBulkChanges({"A"}, nullptr, noop), kNoRegistration);
  EXPECT_EQ(service->registerForBulkChanges({"A"}, queue, nullptr), kNoRegistration);
}

}  // namespace
}  // namespace platform::deviceattributes

namespace platform::deviceattributes {
namespace {

// The default backend's serial number is the first line of a file under the system root;
// without the file, or with an empty first line, there is none.
TEST(DefaultDeviceAttributesTest, TheSerialNumberComesFromTheSystemRoot) {
  ::platform::testing::TempDir root;
  const std::string previous = paths::setSystemRootDirectory(root.path());
  ASSERT_TRUE(files::createDirectories(files::joinPath(root.path(), "etc/vesk"), 0755));
  const std::string path = files::joinPath(root.path(), kSerialNumberPath);
  // Empty contents mean that no file is written. The last case shows that the search does not go
  // on to a later line: "\nW0003\n" gives no answer, not W0003.
  struct Case {
    std::optional<std::string> contents;
    std::optional<Value> expected;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"W0001\n", Value("W0001")},
      {"W0002\nsecond line\n", Value("W0002")},
      {"\nW0003\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contents.value_or("(no file)"));
    // Removes what the case before wrote, so that a case without contents really runs without a
    // file.
    files::removeFile(path);
    if (c.contents) {
      ASSERT_TRUE(files::writeFileAtomically(path, Data(c.contents->begin(), c.contents->end())));
    }
    EXPECT_EQ(DeviceAttributes::shared()->copyAnswer(key::kSerialNumber), c.expected);
  }
  // The root is process-wide state, so later tests would otherwise look in the temporary
  // directory.
  paths::setSystemRootDirectory(previous);
}

}  // namespace
}  // namespace platform::deviceattributes
