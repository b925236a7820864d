/*
 * Death tests pin how the radio app fails when its wiring is incomplete: the process ends with a
 * message naming the empty slot or the missing response cache.
 */
#include <gtest/gtest.h>

#include "apps/radio/VKRadioFacilities.h"
#include "apps/radio/VKStoreRequestCache.h"
#include "platform/testing/unwired.h"

namespace {

TEST(VKRadioFacilitiesDeathTest, AnUnwiredFacilityStopsTheStartWithItsName) {
  // The threadsafe style runs the test binary again for the child instead of only forking, so
  // threads already running cannot upset the check.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  platform::testing::expectEachLeftOutNamed(VKRadioFacilities::inForce(), "VKRadioFacilities", {
      {"store", &VKRadioFacilities::store},
      {"preferences", &VKRadioFacilities::preferences},
      {"notificationCenter", &VKRadioFacilities::notificationCenter},
      {"mediaBackend", &VKRadioFacilities::mediaBackend},
      {"metricsReporter", &VKRadioFacilities::metricsReporter},
      {"prewarmer", &VKRadioFacilities::prewarmer},
      {"snapshotManager", &VKRadioFacilities::snapshotManager},
      {"artworkDataSource", &VKRadioFacilities::artworkDataSource},
      {"environmentMonitor", &VKRadioFacilities::environmentMonitor},
      {"playbackAppController", &VKRadioFacilities::playbackAppController},
      {"playbackController", &VKRadioFacilities::playbackController},
  });
}

TEST(VKRadioFacilitiesDeathTest, TheResponseCacheIsMadeByTheEntryNeverOnFirstUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // No cache was installed through setSharedCache here, so the getter has nothing to return and
  // must stop rather than build one.
  EXPECT_DEATH(VKStoreRequestCache::sharedCache(), "VKStoreRequestCache is not wired");
}

}  // namespace
