#include <gtest/gtest.h>

#include <functional>

#include "apps/radio/VKRadioFacilities.h"
#include "apps/radio/VKStoreRequestCache.h"

namespace {

TEST(VKRadioFacilitiesDeathTest, AnUnwiredFacilityStopsTheStartWithItsName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void(VKRadioFacilities&)> unwire;
  };
  const Case cases[] = {
      {"store", [](VKRadioFacilities& f) { f.store = nullptr; }},
      {"preferences", [](VKRadioFacilities& f) { f.preferences = nullptr; }},
      {"notificationCenter", [](VKRadioFacilities& f) { f.notificationCenter = nullptr; }},
      {"mediaBackend", [](VKRadioFacilities& f) { f.mediaBackend = nullptr; }},
      {"metricsReporter", [](VKRadioFacilities& f) { f.metricsReporter = nullptr; }},
      {"prewarmer", [](VKRadioFacilities& f) { f.prewarmer = nullptr; }},
      {"snapshotManager", [](VKRadioFacilities& f) { f.snapshotManager = nullptr; }},
      {"artworkDataSource", [](VKRadioFacilities& f) { f.artworkDataSource = nullptr; }},
      {"environmentMonitor", [](VKRadioFacilities& f) { f.environmentMonitor = nullptr; }},
      {"playbackAppController", [](VKRadioFacilities& f) { f.playbackAppController = nullptr; }},
      {"playbackController", [](VKRadioFacilities& f) { f.playbackController = nullptr; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto facilities = VKRadioFacilities::inForce();
    facilities.requireAll();
    c.unwire(facilities);
    EXPECT_DEATH(facilities.requireAll(), std::string("VKRadioFacilities: ") + c.name + " is not wired");
  }
}

TEST(VKRadioFacilitiesDeathTest, TheResponseCacheIsMadeByTheEntryNeverOnFirstUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(VKStoreRequestCache::sharedCache(), "VKStoreRequestCache is not wired");
}

}  // namespace
