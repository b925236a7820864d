/*
 * Checks how request, migration and switch reports are filled from device history, durations and
 * collected counters, and how they reach the diagnostics service. Tests fill the history through
 * addDevice(), then either build a report and read its fields or submit one and decode what the
 * simulated service received. Submitted reports are posted from a background queue, so the
 * environment has to run before they can be seen. Many checks use the has-accessors, because a
 * field left unset and a field set to 0 are different results.
 */
#include "daemon/foundation/MTXMetricSubmission.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "daemon/foundation/testing/FakeStateMachineServices.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "platform/diagnostics/sim/simulated_diagnostics.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"

namespace {

using platform::Value;

class MetricSubmissionTest : public ::testing::Test {
 protected:
  // The dropout counter source is set through a static call and so is not tied to this object.
  // Clearing it keeps one test's lambda from feeding the reports of the next.
  ~MetricSubmissionTest() override { MTXMetricSubmission::setDropoutCounterSource(nullptr); }

  // A device with the given properties, added to the history.
  platform::UUID addDevice(std::map<std::string, Value> properties) {
    // Each device gets a random identifier, so repeated calls add devices and do not update an
    // earlier one. The properties go in as a single update diff, the same path by which the
    // history takes changes.
    platform::UUID id = platform::UUID::random();
    VKDevicePropertyDiffs diffs;
    for (auto& [k, v] : properties) diffs.emplace(k, VKDevicePropertyDiffType::set(v));
    history->applyDiff(VKDeviceCollectionDiff({{id, VKDeviceDiffType::update(std::move(diffs))}}));
    return id;
  }
  // The shared property set for a watch; the argument decides only whether it is the active one.
  // Tests that need dates add them to the returned map before calling addDevice().
  std::map<std::string, Value> watch(bool active) {
    return {{VKDevicePropertyIsActive, Value(active)},
            {VKDevicePropertySystemBuildVersion, Value("21R123")},
            {VKDevicePropertyHWModelString, Value("W1AP")},
            {VKDevicePropertyMaxPairingCompatibilityVersion, Value(int64_t(22))},
            {VKDevicePropertyBuildType, Value("user")},
            {VKDevicePropertyEnclosureMaterial, Value(int64_t(3))}};
  }

  platform::testing::TaskEnvironment env;
  platform::testing::LogCapture logs;
  platform::diagnostics::sim::SimulatedMetricService service;
  std::shared_ptr<VKDeviceCollectionHistory> history = std::make_shared<VKDeviceCollectionHistory>();
};

TEST_F(MetricSubmissionTest, ARequestReportIsBuiltAndPostedInTheBackground) {
  addDevice(watch(true));
  auto device = history->deviceCollection()->activeDevice();
  MTXMetricSubmission::submitRequestReportWithDevice_requestType_duration_andResponseCode(device, "activation", 1.5, 0);
  EXPECT_TRUE(service.submissions().empty()) << "posting waits for the background queue";
  env.runUntilIdle();

  ASSERT_EQ(service.submissions().size(), 1u);
  const auto posted = service.submissions()[0];
  EXPECT_EQ(posted.component, 54u);
  EXPECT_EQ(posted.identifier, 0x360002u);
  EXPECT_EQ(posted.className, "MTXVeskRegistryRequestReport");
  // The posted bytes are decoded back into a record, so the checks below cover the encoding as
  // well as the values that were filled in.
  auto record = MTXVeskRegistryRequestReport::initWithData(posted.metric);
  ASSERT_TRUE(record);
  // 1.5 seconds are sent as 1.5 * 1,000,000,000 nanoseconds.
  EXPECT_EQ(record->requestDuration(), 1500000000u);
  EXPECT_TRUE(record->hasRequestResponseCode()) << "a code of 0 is still sent";
  EXPECT_EQ(record->requestType(), "activation");
  EXPECT_EQ(record->wobbetBuild(), "21R123");
  EXPECT_EQ(record->wobbetHardware(), "W1AP");
  EXPECT_TRUE(record->hasIsAutomated());
  EXPECT_FALSE(record->hasTimestamp());
  EXPECT_TRUE(logs.contains("Metric MTXVeskRegistryRequestReport submission SUCCESS"));

  // Without a device the watch fields stay unset and the report is still built. The duration of -2
  // is clamped to 0, as an unsigned field could not carry it.
  auto bare = MTXMetricSubmission::requestReportWithDevice_requestType_duration_andResponseCode(nullptr, "x", -2, 7);
  EXPECT_FALSE(bare->hasWobbetBuild());
  EXPECT_EQ(bare->requestDuration(), 0u);
}

TEST_F(MetricSubmissionTest, AMigrationReportWithoutDeviceErrorOrCollector) {
  // 0x100000005 is 2^32 + 5. The report's field takes the low 32 bits, which leaves the 5 checked
  // below.
  MTXMetricSubmission::setDropoutCounterSource([] { return uint64_t(0x100000005); });
  auto report = MTXMetricSubmission::migrationReportWithDeviceHistory_error(history, nullptr);
  EXPECT_FALSE(report->hasErrorDomain());
  // With no error given, the domain is left out while the number is present as 0.
  EXPECT_TRUE(report->hasErrorNumber());
  EXPECT_EQ(report->errorNumber(), 0u);
  EXPECT_FALSE(report->hasWobbetBuild());
  EXPECT_FALSE(report->hasPairedDeviceCount());
  EXPECT_FALSE(report->hasWobbetMaxPairingVersion());
  EXPECT_FALSE(report->hasWobbetBuildtype());
  EXPECT_FALSE(report->hasWobbetEnclosureMaterial());
  EXPECT_TRUE(report->hasSwitchCounter());
  // Without a collector the two counters are still sent; the attempt counter is checked to be 0.
  EXPECT_TRUE(report->hasBtPairingRetryCount() && report->hasAttemptCounter());
  EXPECT_EQ(report->attemptCounter(), 0u);
  EXPECT_EQ(report->lossOfMXRConnectivity(), 5u) << "the low 32 bits of the dropout count";
  EXPECT_FALSE(report->hasLossOfBTConnectivity());
}

TEST_F(MetricSubmissionTest, AMigrationReportReadsTheActiveWatchAndTheCollector) {
  ScopedFakeDataCollector collector;
  collector.fake->setValue_forKey(Value(int64_t(2)), "btPairingRetryCount");
  collector.fake->setValue_forKey(Value(int64_t(4)), "migrationAttemptCounter");
  // The disconnect count noted earlier. The report sends the difference to the current dropout
  // count: 10 - 7 = 3.
  collector.fake->setValue_forKey(Value(int64_t(7)), "migrationMXRDisconnectCount");
  MTXMetricSubmission::setDropoutCounterSource([] { return uint64_t(10); });
  addDevice(watch(true));
  addDevice(watch(false));

  MTXMetricSubmission::submitMigrationReportWithDeviceHistory_error(history,
                                                                    platform::Error::make("com.example.step", 12));
  EXPECT_TRUE(logs.contains("Submitting device history for migration"));
  // Checked before the environment runs, so the noted count is put back to -1 within the submit
  // call itself and not by the background post.
  EXPECT_EQ(collector.fake->getValueForKey("migrationMXRDisconnectCount"), Value(int64_t(-1)));
  env.runUntilIdle();
  ASSERT_EQ(service.submissions().size(), 1u);
  EXPECT_EQ(service.submissions()[0].identifier, 0x360003u);
  auto report = MTXVeskRegistryMigrationReport::initWithData(service.submissions()[0].metric);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->errorDomain(), "com.example.step");
  EXPECT_EQ(report->errorNumber(), 12u);
  // The inactive watch counts here too, while the build type, material and pairing version are
  // those of the active one.
  EXPECT_EQ(report->pairedDeviceCount(), 2u);
  EXPECT_EQ(report->wobbetMaxPairingVersion(), 22u);
  EXPECT_EQ(report->wobbetBuildtype(), "user");
  EXPECT_EQ(report->wobbetEnclosureMaterial(), 3u);
  EXPECT_EQ(report->btPairingRetryCount(), 2u);
  EXPECT_EQ(report->attemptCounter(), 4u);
  EXPECT_EQ(report->lossOfMXRConnectivity(), 3u);
}

TEST_F(MetricSubmissionTest, ASwitchReportNeedsAnActiveAndATargetWatch) {
  // Fixes the arguments that do not change between cases: switch type 2, 0.25 seconds for the mxr
  // part, -1 for disabling and 0.5 for enabling. The result is null when no report can be built.
  auto make = [&](const platform::UUID& target, double duration) {
    return MTXMetricSubmission::
        switchReportWithRegistry_switchToDeviceID_switchType_switchDuration_mxrSwitchDuration_daemonDisableDuration_daemonEnableDuration(
            history, target, 2, duration, 0.25, -1, 0.5);
  };
  platform::UUID absent = platform::UUID::random();
  // The two refusals are told apart by their log lines. First the history has no active device;
  // then it has one, but the target identifier is not in it.
  EXPECT_FALSE(make(absent, 1));
  EXPECT_TRUE(logs.contains("failing to init because no active device- no report will be sent"));
  addDevice(watch(true));
  EXPECT_FALSE(make(absent, 1));
  EXPECT_TRUE(logs.contains("failing to init because no previous device- no report will be sent"));

  auto dates = watch(false);
  dates[VKDevicePropertyLastActiveDate] = Value(platform::Date(1000));
  // Last active at 1000 and last inactive at 1002.5 give a dwell time of 2.5 seconds, reported as
  // 2,500,000,000 nanoseconds.
  dates[VKDevicePropertyLastInactiveDate] = Value(platform::Date(1002.5));
  platform::UUID target = addDevice(dates);
  auto report = make(target, 3);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->preSwitchDwellTime(), 2500000000u);
  EXPECT_EQ(report->switchDuration(), 3000000000u);
  EXPECT_EQ(report->mxrSwitchDuration(), 250000000u);
  EXPECT_EQ(report->daemonDisableDuration(), 0u) << "a negative duration";
  EXPECT_EQ(report->switchType(), 2u);
  EXPECT_EQ(report->pairedDeviceCount(), 2u);
  // No ping duration is passed to the builder, so the field stays unset and is not sent as 0.
  EXPECT_FALSE(report->hasPingDuration());

  auto backwards = watch(false);
  backwards[VKDevicePropertyLastActiveDate] = Value(platform::Date(1000));
  backwards[VKDevicePropertyLastInactiveDate] = Value(platform::Date(900));
  // Here the inactive date lies 100 seconds before the active one. The negative difference becomes
  // 0 and does not wrap to a huge unsigned number, and the report is still built.
  EXPECT_EQ(make(addDevice(backwards), 1)->preSwitchDwellTime(), 0u);

  MTXMetricSubmission::
      submitSwitchReportWithRegistry_switchToDeviceID_switchType_switchDuration_mxrSwitchDuration_daemonDisableDuration_daemonEnableDuration(
          history, absent, 1, 1, 1, 1, 1);
  // The queue is run before the check, since an empty list would prove nothing while a post could
  // still be waiting.
  env.runUntilIdle();
  EXPECT_TRUE(service.submissions().empty()) << "an unbuilt report posts nothing";
}

TEST_F(MetricSubmissionTest, RefusedContainersAndRejectedSubmissionsAreLoggedAndAnsweredNo) {
  MTXVeskRegistryRequestReport record;
  record.setRequestType("x");
  // There are two separate points of failure: the service may refuse to create a container, or
  // accept one and then reject its submission. Each has its own log line, and both make
  // submitMetric answer false.
  service.setRefusesContainers(true);
  EXPECT_FALSE(MTXMetricSubmission::submitMetric(record));
  EXPECT_TRUE(logs.contains("Could not create report container for metric MTXVeskRegistryRequestReport"));
  service.setRefusesContainers(false);
  service.setRejectsSubmissions(true);
  EXPECT_FALSE(MTXMetricSubmission::submitMetric(record));
  EXPECT_TRUE(logs.contains("Metric MTXVeskRegistryRequestReport submission FAILURE"));
  service.setRejectsSubmissions(false);
  EXPECT_TRUE(MTXMetricSubmission::submitMetric(record));
  // Three attempts, two of them failed, share one opening: a failure does not make the next post
  // open another connection.
  EXPECT_EQ(service.openings().size(), 1u) << "one connection for every post";
}

TEST(MetricDurations, SecondsBecomeClampedNanoseconds) {
  EXPECT_EQ(MTXMetricSubmission::nanoseconds(1.5), 1500000000u);
  EXPECT_EQ(MTXMetricSubmission::nanoseconds(-1), 0u);
  // NaN fails every ordered comparison, so a plain check for negative values would let it through
  // to the integer conversion, which is undefined for it.
  EXPECT_EQ(MTXMetricSubmission::nanoseconds(std::nan("")), 0u);
  // 1e30 seconds would be 1e39 nanoseconds, far above the 64-bit maximum of about 1.8e19, so the
  // result stops at that maximum.
  EXPECT_EQ(MTXMetricSubmission::nanoseconds(1e30), UINT64_MAX);
}

}  // namespace
