// An unwired dependency of the daemon stops the process at start with its name, never as a
// null found later.

#include <gtest/gtest.h>

#include "daemon/core/tests/daemon_fixture.h"

namespace daemon_test {
namespace {

TEST(CoreFacilitiesDeathTest, AMissingFacilityIsNamed) {
  platform::testing::TempDir temp;
  temp.usePlatformDirectories();
  const VKCoreFacilities whole = VKCoreFacilities::inForce();
  whole.requireAll();
  struct Case {
    const char* name;
    void (*drop)(VKCoreFacilities&);
  } cases[] = {
      {"keyBag", [](VKCoreFacilities& f) { f.keyBag.reset(); }},
      {"http", [](VKCoreFacilities& f) { f.http.reset(); }},
      {"userNotifications", [](VKCoreFacilities& f) { f.userNotifications.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VKCoreFacilities facilities = whole;
    c.drop(facilities);
    EXPECT_DEATH(facilities.requireAll(), std::string("VKCoreFacilities: ") + c.name + " is not wired");
  }
}

TEST(CoreProcessObjectsDeathTest, AnObjectTheEntryDidNotMakeIsNamed) {
  EXPECT_DEATH(VKPairingDaemon::sharedInstance(), "VKPairingDaemon is not wired");
  EXPECT_DEATH(VKActiveDeviceAssertionManager::sharedInstance(), "VKActiveDeviceAssertionManager is not wired");
  EXPECT_DEATH(VKTermsAcknowledgementRegistryService::sharedInstance(),
               "VKTermsAcknowledgementRegistryService is not wired");
}

}  // namespace
}  // namespace daemon_test
