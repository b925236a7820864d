/*
 * Checks that the set of platform services given to the state machine is verified before use and
 * is then really the one used. A helper builds a set with nothing missing; the first test removes
 * one service at a time and expects requireAll to end the process, with the account store as the
 * exception. The second hands a set to VKStateMachineProcessObjects::make and follows a power log
 * event and an account sign-out back to the very objects it put in.
 */
#include "daemon/statemachine/VKStateMachineFacilities.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "daemon/foundation/VKQueue.h"
#include "daemon/statemachine/VKAccountsManager.h"
#include "daemon/statemachine/VKJoulex.h"
#include "daemon/statemachine/VKStateMachineProcessObjects.h"
#include "platform/accounts/sim/simulated_account_store.h"
#include "platform/aggregatemetrics/aggregatemetrics.h"
#include "platform/powerlog/powerlog.h"
#include "platform/testing/task_environment.h"

namespace {

VKStateMachineFacilities complete() {
  // Starts from the services in force and replaces only the power log and the metrics with
  // recorders. Tests may therefore cast powerLog back to the recording type.
  VKStateMachineFacilities facilities = VKStateMachineFacilities::inForce();
  facilities.powerLog = std::make_shared<platform::powerlog::RecordingPowerLog>();
  facilities.aggregateMetrics = std::make_shared<platform::aggregatemetrics::RecordingAggregateMetrics>();
  return facilities;
}

TEST(VKStateMachineFacilitiesTest, RequireAllNamesTheFacilityMissingAndAllowsNoAccountStore) {
  auto withoutAccounts = complete();
  withoutAccounts.accountStore.reset();
  withoutAccounts.requireAll();  // no account store: there are no accounts to sign out
  struct Case {
    void (*clear)(VKStateMachineFacilities&);
    const char* message;
  } cases[] = {
      {[](VKStateMachineFacilities& f) { f.powerLog.reset(); }, "VKStateMachineFacilities: powerLog is not wired"},
      {[](VKStateMachineFacilities& f) { f.aggregateMetrics.reset(); },
       "VKStateMachineFacilities: aggregateMetrics is not wired"},
      {[](VKStateMachineFacilities& f) { f.deviceErase.reset(); },
       "VKStateMachineFacilities: deviceErase is not wired"},
      {[](VKStateMachineFacilities& f) { f.deviceAttributes.reset(); },
       "VKStateMachineFacilities: deviceAttributes is not wired"},
      {[](VKStateMachineFacilities& f) { f.preferences.reset(); },
       "VKStateMachineFacilities: preferences is not wired"},
      {[](VKStateMachineFacilities& f) { f.secureElement.reset(); },
       "VKStateMachineFacilities: secureElement is not wired"},
  };
  // A new set for each case means exactly one service is absent when requireAll runs. EXPECT_DEATH
  // runs the call in a child process and matches the message against its error output, so this
  // process goes on to the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto facilities = complete();
    c.clear(facilities);
    EXPECT_DEATH(facilities.requireAll(), c.message);
  }
}

TEST(VKStateMachineFacilitiesTest, TheProcessObjectsUseTheFacilitiesTheyAreMadeWith) {
  platform::testing::TaskEnvironment env;
  auto facilities = complete();
  auto store = platform::accounts::sim::SimulatedAccountStore::create();
  // The store must hold an account beforehand, or finding it empty after the sign-out would prove
  // nothing.
  store->insertAccount(platform::accounts::Account::create(
      std::make_shared<platform::accounts::AccountType>("com.orvix.account.Test"), "a"));
  facilities.accountStore = store;
  // A power log in force that is not the one handed in must not get the recording.
  platform::powerlog::RecordingPowerLog inForce;
  auto objects = VKStateMachineProcessObjects::make(facilities);

  // Two states are logged but one event is expected below. The block holds its own reference to
  // joulex and runs on the daemon's queue, so the events can be read only after the environment
  // has been drained.
  VKQueue::registryDaemonQueue()->dispatchAsync([joulex = objects.joulex] {
    joulex->logState_withEvent("unpaired", "restarted");
    joulex->logState_withEvent("paired", "done");
  });
  env.runUntilIdle();
  auto handedIn = std::static_pointer_cast<platform::powerlog::RecordingPowerLog>(facilities.powerLog);
  EXPECT_EQ(handedIn->events().size(), 1u);
  EXPECT_TRUE(inForce.events().empty());

  // The completion captures this flag by reference, so the queue has to be drained before the test
  // returns. It is atomic because the answer may be written from another queue.
  std::atomic<bool> answered{false};
  objects.accountsManager->signOutAccountsWithKill_queue_completion(
      false, platform::DispatchQueue::create("test.accounts"), [&](const platform::ErrorRef&) { answered = true; });
  env.runUntilIdle();
  EXPECT_TRUE(answered);
  EXPECT_TRUE(store->allAccounts().empty());
}

}  // namespace
