/*
 * Checks what VKAggregateReporter writes to a metrics sink and how VKDataCollector keeps its
 * counters. The first test sends a mix of reports into one recording sink and then compares the
 * sink's whole map, so an unexpected extra counter fails it just as a missing one does. The second
 * empties the shared collector slot for its own duration, then looks up, creates, counts and
 * resets in that order, each step relying on the one before.
 */
#include "daemon/statemachine/VKAggregateReporter.h"

#include <gtest/gtest.h>

#include "platform/aggregatemetrics/aggregatemetrics.h"

namespace {

TEST(VKAggregateReporterTest, CountersAreNamedAfterErrorsReasonsAndClients) {
  auto metrics = std::make_shared<platform::aggregatemetrics::RecordingAggregateMetrics>();
  const VKAggregateReporter reporter(metrics);
  reporter.reportError(20);
  reporter.reportError(7);
  reporter.reportError(7);
  reporter.reportUnpairReason(0);
  reporter.reportUnpairReason(3);
  reporter.reportRemoteError_withReason(19, "FailurePairing");
  reporter.reportAbortPairingClient_reason("/Applications/Varlo.app/Varlo", "FailureInDiscovery");
  reporter.reportPairingFailureWithReportString(std::nullopt);
  reporter.reportPairingFailureWithReportString(std::string("btPairError"));
  const std::string p = "com.orvix.bluetoothregistry.";
  // btPairError reaches 3 from two reportError(7) calls plus the report string "btPairError", so
  // both routes feed one counter. pairFailure reaches 2 because the nullopt call counts there too,
  // though it adds no named counter.
  EXPECT_EQ(metrics->scalars(), (std::map<std::string, int64_t>{
                                   {p + "missingError20", 1},
                                   {p + "btPairError", 3},
                                   {p + "missingUnpairReason0", 1},
                                   {p + "unpairReasonRestoredFromBackup", 1},
                                   {p + "remoteUnpair.pairingAborted.FailurePairing", 1},
                                   {p + "pairingAborted.Varlo.FailureInDiscovery", 1},
                                   {p + "pairFailure", 2},
                               }));
}

TEST(VKDataCollectorTest, NoSharedCollectorUntilMadeAndCountersStartFromZero) {
  // None from an earlier test; the one made here goes with the test.
  platform::Slot<VKDataCollectorInterface>::Override fresh(VKDataCollectorInterface::slot(), nullptr);
  EXPECT_EQ(VKDataCollector::sharedInstance(), nullptr);
  auto collector = VKDataCollector::createSharedInstance();
  EXPECT_EQ(VKDataCollector::createSharedInstance(), collector);
  EXPECT_EQ(collector->incrementCounterForKey(VKDataCollector::kMigrationAttemptCounter), 1);
  collector->setValue_forKey(platform::Value(41), VKDataCollector::kBTPairingRetryCount);
  // Counting goes on from the value set by hand, 41 + 1. After the reset the key reads as absent,
  // not as 0.
  EXPECT_EQ(collector->incrementCounterForKey(VKDataCollector::kBTPairingRetryCount), 42);
  collector->reset();
  EXPECT_EQ(collector->getValueForKey(VKDataCollector::kBTPairingRetryCount), std::nullopt);
}

}  // namespace
