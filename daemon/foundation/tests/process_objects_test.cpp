/*
 * Checks how the process-wide foundation objects are built from a set of facilities and a daemon
 * queue, and how long the power assertion stays reachable through its slot. The scoped helper
 * makes and installs the objects and empties the slot when it ends, while one test calls make and
 * install by hand and clears up itself. Two death tests cover the wiring checks, where something
 * missing ends the process with a message naming it. The slot is shared by the whole process, so a
 * test that left it filled would affect later ones.
 */
#include "daemon/foundation/VKFoundationProcessObjects.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/foundation/testing/ScopedFoundationProcessObjects.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"

namespace {

class FoundationProcessObjectsTest : public ::testing::Test {
 protected:
  // The power assertion's keep-alive token and the alerts' state live in these directories.
  FoundationProcessObjectsTest() { dir_.usePlatformDirectories(); }
  // Drains queued work while the directories, the log capture and the queue still exist, since
  // members are destroyed after this body has run.
  ~FoundationProcessObjectsTest() override { env_.runUntilIdle(); }

  platform::testing::TaskEnvironment env_;
  platform::testing::TempDir dir_;
  platform::testing::LogCapture logs_;
  std::shared_ptr<VKQueue> daemonQueue_ = VKQueue::serialQueueWithLabel("test.registryDaemonQueue");
};

TEST_F(FoundationProcessObjectsTest, AllAreMadeOverTheDaemonsQueueAndInForceUntilTheScopeEnds) {
  {
    // Declared before the scope, so that the facilities outlive the objects made over them.
    SimulatedFoundationFacilities simulated;
    ScopedFoundationProcessObjects scoped(simulated.facilities, ScopedFoundationProcessObjects::Which::All,
                                          daemonQueue_);
    const auto& objects = scoped.objects();
    EXPECT_EQ(VKPowerAssertion::sharedInstance(), objects.powerAssertion);
    ASSERT_TRUE(objects.repeatingAlerts && objects.syncPowerAssertion && objects.dovraSyncNotifier);
    // One accessor gives the inner platform queue and the other the VKQueue wrapper, so the two
    // checks compare different forms of daemonQueue_.
    EXPECT_EQ(objects.repeatingAlerts->resumeQueue(), daemonQueue_->queue());
    EXPECT_EQ(objects.syncPowerAssertion->queue(), daemonQueue_);

    // The sync power assertion takes its activities from the power assertion it was handed.
    simulated.keyBag.unlock();
    // The unlock and the notifier's session read both finish through queued work, so one drain
    // serves all the checks below.
    env_.runUntilIdle();
    EXPECT_TRUE(objects.syncPowerAssertion->holdsFirstUnlockedActivity());
    EXPECT_TRUE(logs_.contains("VKPowerAssertion activities: +firstUnlocked"));
    // The notifier read the session state on the main queue.
    EXPECT_TRUE(objects.dovraSyncNotifier->initialized());
  }
  // The inner block has ended, so the helper's destructor has already emptied the slot.
  EXPECT_EQ(VKPowerAssertion::slot().get(), nullptr);
}

TEST_F(FoundationProcessObjectsTest, ByDefaultOnlyThePowerAssertionIsMade) {
  SimulatedFoundationFacilities simulated;
  // With no Which argument the other three pointers stay null, so code that uses this default must
  // not dereference them.
  ScopedFoundationProcessObjects scoped(simulated.facilities);
  EXPECT_EQ(VKPowerAssertion::sharedInstance(), scoped.objects().powerAssertion);
  EXPECT_NE(scoped.objects().powerAssertion, nullptr);
  EXPECT_EQ(scoped.objects().repeatingAlerts, nullptr);
  EXPECT_EQ(scoped.objects().syncPowerAssertion, nullptr);
  EXPECT_EQ(scoped.objects().dovraSyncNotifier, nullptr);
}

TEST_F(FoundationProcessObjectsTest, InstallPutsThePowerAssertionInItsSlot) {
  SimulatedFoundationFacilities simulated;
  const auto objects = VKFoundationProcessObjects::make(simulated.facilities, daemonQueue_);
  objects.install();
  EXPECT_EQ(VKPowerAssertion::sharedInstance(), objects.powerAssertion);
  // No scope helper is at work here; without this line the assertion would stay installed for
  // later tests.
  VKPowerAssertion::slot().install(nullptr);
}

TEST(FoundationWiringDeathTest, AFacilityMissingStopsTheCheckNamingIt) {
  // The threadsafe style runs the test again in a new process, which avoids forking while other
  // threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    void (*drop)(VKFoundationFacilities&);
  };
  // Each name is put into the expected message, so it must match the text requireAll prints.
  const std::vector<Case> cases = {
      {"powerAssertions", [](VKFoundationFacilities& f) { f.powerAssertions.reset(); }},
      {"keyBag", [](VKFoundationFacilities& f) { f.keyBag.reset(); }},
      {"pairedSync", [](VKFoundationFacilities& f) { f.pairedSync.reset(); }},
      {"applicationState", [](VKFoundationFacilities& f) { f.applicationState.reset(); }},
      {"userNotifications", [](VKFoundationFacilities& f) { f.userNotifications.reset(); }},
      {"preferences", [](VKFoundationFacilities& f) { f.preferences.reset(); }},
      {"deviceAttributes", [](VKFoundationFacilities& f) { f.deviceAttributes.reset(); }},
      {"secureElements", [](VKFoundationFacilities& f) { f.secureElements.reset(); }},
      {"systemVersion", [](VKFoundationFacilities& f) { f.systemVersion.reset(); }},
      {"deviceManagement", [](VKFoundationFacilities& f) { f.deviceManagement.reset(); }},
      {"notificationCenter", [](VKFoundationFacilities& f) { f.notificationCenter.reset(); }},
  };
  const auto complete = VKFoundationFacilities::inForce();
  // The full set has to pass first, or the deaths below could come from a facility that was absent
  // from the start.
  complete.requireAll();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each row leaves exactly one facility missing.
    auto facilities = complete;
    c.drop(facilities);
    EXPECT_DEATH(facilities.requireAll(), std::string("VKFoundationFacilities: ") + c.name + " is not wired");
  }
}

TEST(FoundationWiringDeathTest, AnActivityWithoutThePowerAssertionStopsNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child process runs just this test, and nothing in it installs a power assertion, so the
  // slot is empty.
  EXPECT_DEATH(VKPowerAssertionActivity::activityWithName("orphan"), "VKPowerAssertion is not wired");
}

}  // namespace
