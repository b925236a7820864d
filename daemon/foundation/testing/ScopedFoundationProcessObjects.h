#pragma once

#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "daemon/foundation/VKFoundationFacilities.h"
#include "daemon/foundation/VKFoundationProcessObjects.h"
#include "platform/applicationstate/sim/simulated_applicationstate.h"
#include "platform/keybag/sim/simulated_keybag.h"
#include "platform/pairedsync/sim/simulated_pairedsync.h"
#include "platform/power/power.h"
#include "platform/usernotification/sim/simulated_user_notifications.h"

// The foundation's facilities from simulations of its own, for a test that has none: the
// key bag, paired sync, application state and alerts simulated, the power service's and
// the preferences store's own in-process backends. Make it after the test's directories.
struct SimulatedFoundationFacilities {
  platform::keybag::sim::SimulatedKeyBag keyBag;
  platform::pairedsync::sim::SimulatedPairedSync pairedSync;
  platform::applicationstate::sim::SimulatedApplicationState applicationState;
  platform::usernotification::sim::SimulatedUserNotificationCenter userNotifications;
  // Read after the simulations above are in force.
  const VKFoundationFacilities facilities = VKFoundationFacilities::inForce();
};

// Makes the foundation's process-wide objects for a test with `facilities` (a test with
// simulations of its own passes VKFoundationFacilities::inForce() made after them) and puts
// the power assertion, which the daemon's objects take activities from, in its slot until the
// scope ends. By default only the power assertion; All also makes the alert engine, the sync
// power assertion and the paired-sync notifier, which observe the platform from their start
// and are handed to whatever uses them.
class ScopedFoundationProcessObjects {
 public:
  enum class Which { PowerAssertion, All };

  explicit ScopedFoundationProcessObjects(const VKFoundationFacilities& facilities,
                                          Which which = Which::PowerAssertion,
                                          const std::shared_ptr<VKQueue>& daemonQueue = VKQueue::registryDaemonQueue())
      : objects_(which == Which::All ? VKFoundationProcessObjects::make(facilities, daemonQueue)
                                     : VKFoundationProcessObjects::makePowerAssertion(facilities)) {
    power_.emplace(VKPowerAssertion::slot(), objects_.powerAssertion);
  }
  ScopedFoundationProcessObjects(const ScopedFoundationProcessObjects&) = delete;
  ScopedFoundationProcessObjects& operator=(const ScopedFoundationProcessObjects&) = delete;

  const VKFoundationProcessObjects& objects() const { return objects_; }

 private:
  VKFoundationProcessObjects objects_;
  std::optional<platform::Slot<VKPowerAssertion>::Override> power_;
};

// For a test program whose code under test takes power activities deep inside (a manager,
// a migration run, the daemon itself): gives every test a fresh power assertion over the
// power service in force, from its start to its end, so none sees another's groups. A death
// test's child hears of no test starting, so the program holds one of its own as well.
// Register it once per program, in a file of its own:
//   static const bool registered = FoundationPowerAssertionForEveryTest::registerInThisProgram();
class FoundationPowerAssertionForEveryTest : public ::testing::EmptyTestEventListener {
 public:
  static bool registerInThisProgram() {
    ::testing::AddGlobalTestEnvironment(new ForTheProgram);
    ::testing::UnitTest::GetInstance()->listeners().Append(new FoundationPowerAssertionForEveryTest);
    return true;
  }
  void OnTestStart(const ::testing::TestInfo&) override { scoped_.emplace(facilities()); }
  void OnTestEnd(const ::testing::TestInfo&) override { scoped_.reset(); }

 private:
  static VKFoundationFacilities facilities() {
    VKFoundationFacilities facilities;
    facilities.powerAssertions = platform::power::PowerAssertionService::shared();
    return facilities;
  }
  class ForTheProgram : public ::testing::Environment {
   public:
    void SetUp() override { scoped_.emplace(facilities()); }
    void TearDown() override { scoped_.reset(); }

   private:
    std::optional<ScopedFoundationProcessObjects> scoped_;
  };

  std::optional<ScopedFoundationProcessObjects> scoped_;
};
