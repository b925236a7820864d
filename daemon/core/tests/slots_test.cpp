/*
 * Moves the daemon between device slots, where a slot is a state machine plus a recovery manager,
 * each with its own file. The active slot's files are addressed with no device ID and a parked
 * slot's with its pairing ID, so most checks ask which of those files exist after a switch. Each
 * switch test installs an active slot with makeActive, optionally stores a parked one, and calls
 * switchTo, which hands back the completion's answer. The last test checks the predicates that
 * decide whether a slot is saved and whether a switch may happen.
 */
#include "daemon/core/tests/daemon_fixture.h"

namespace daemon_test {
namespace {

using SlotsTest = DaemonTest;

// The result stays empty if the completion has not run by the time onDaemon returns, so comparing
// it with true or false also checks that the daemon answered.
std::optional<bool> switchTo(DaemonTest& test, VKPairingDaemon& daemon, const std::optional<UUID>& target,
                             const std::function<void(std::function<void()>)>& onDaemon) {
  std::optional<bool> result;
  onDaemon([&] { daemon.switchStateMachine_withCompletion(target, [&](bool ok) { result = ok; }); });
  return result;
}

TEST_F(SlotsTest, SwappingToTheActiveDeviceChangesNothing) {
  auto machine = machineIn("paired", kWatchA);
  makeActive(machine, managerFor(kWatchA, true));
  auto result = switchTo(*this, *daemon_, kWatchA, [this](auto b) { onDaemon(b); });
  EXPECT_EQ(result, true);
  EXPECT_EQ(daemon_->activeMachine(), machine);
  EXPECT_FALSE(machine->invalidated());
  EXPECT_TRUE(logs_.contains("Been asked to switch but we're already there"));
  // Without a real switch the paired slot is not written out under its pairing ID, even though its
  // state would qualify for saving.
  EXPECT_FALSE(machineFileExists(kWatchA));
}

TEST_F(SlotsTest, SwappingSavesThePairedSlotAndLoadsTheTarget) {
  addRecords({{kWatchA, record(true, true)}, {kWatchB, record(true)}});
  auto machineA = machineIn("paired", kWatchA);
  // The manager starts on the recovery file with no device ID. The path and file checks below
  // therefore show that the swap moved it to kWatchA's file instead of leaving a second copy
  // behind.
  auto managerA = managerFor(std::nullopt, true);
  managerA->setDeviceID(kWatchA);
  makeActive(machineA, managerA);
  storePairedSlot(kWatchB, true);

  auto result = switchTo(*this, *daemon_, kWatchB, [this](auto b) { onDaemon(b); });
  EXPECT_EQ(result, true);
  ASSERT_TRUE(daemon_->activeMachine());
  EXPECT_EQ(daemon_->activeMachine()->state()->deviceID(), kWatchB);
  EXPECT_TRUE(daemon_->activeRecoveryManager()->containsSteps());
  // The old machine takes no more events; its manager now lives under its pairing ID.
  EXPECT_TRUE(machineA->invalidated());
  EXPECT_TRUE(machineFileExists(kWatchA));
  EXPECT_EQ(managerA->recoveryStepsPath(), VKDataFilePaths::pathToVeskRegistryHistoryRecoveryManagerFile(kWatchA));
  EXPECT_TRUE(recoveryFileExists(kWatchA));
  EXPECT_FALSE(recoveryFileExists(std::nullopt));
  // A parked manager must not keep a delegate once its slot is no longer the active one.
  EXPECT_FALSE(managerA->delegate());
}

TEST_F(SlotsTest, SwappingAwayFromAnUnpairedSlotSavesNothingAndNilGivesAFreshSlot) {
  auto machine = machineIn("unpaired", kWatchA);
  makeActive(machine, managerFor(std::nullopt, true));
  // The old slot has a recovery file to lose, so its absence under kWatchA below is a result of
  // the switch and not of an empty set-up.
  ASSERT_TRUE(recoveryFileExists(std::nullopt));

  auto result = switchTo(*this, *daemon_, std::nullopt, [this](auto b) { onDaemon(b); });
  EXPECT_EQ(result, true);
  EXPECT_TRUE(logs_.contains("Not saving active slot (unpaired)"));
  EXPECT_FALSE(machineFileExists(kWatchA));
  EXPECT_FALSE(recoveryFileExists(kWatchA));
  ASSERT_TRUE(daemon_->activeMachine());
  // The target is no device at all, so success means a different machine with no device ID and a
  // manager with no steps.
  EXPECT_NE(daemon_->activeMachine(), machine);
  EXPECT_FALSE(daemon_->activeMachine()->state()->deviceID());
  EXPECT_FALSE(daemon_->activeRecoveryManager()->containsSteps());
  EXPECT_TRUE(logs_.contains("clearActiveSlotWithCompletion: Calling completion (success)"));
}

TEST_F(SlotsTest, ADeviceWhoseManagerHoldsNoStepsIsNukedInsteadOfLoaded) {
  addRecords({{kWatchB, record(true)}});
  makeActive(machineIn("unpaired", std::nullopt), managerFor(std::nullopt, false));
  // The slot is stored with a manager that has no steps, unlike the stored slot in the swap test
  // above. Without steps there is nothing to undo the pairing with, and the daemon drops the
  // device.
  storePairedSlot(kWatchB, false);

  auto result = switchTo(*this, *daemon_, kWatchB, [this](auto b) { onDaemon(b); });
  EXPECT_EQ(result, false);
  EXPECT_TRUE(logs_.contains("Calling completion (failure- could not find state machine " + kWatchB.string() + ")"));
  EXPECT_TRUE(logs_.contains("Nuking device " + kWatchB.string()));
  // The registry record goes together with both slot files, and the active slot is left without a
  // device.
  EXPECT_TRUE(registryIDs().empty());
  EXPECT_FALSE(machineFileExists(kWatchB));
  EXPECT_FALSE(recoveryFileExists(kWatchB));
  EXPECT_FALSE(daemon_->activeMachine()->state()->deviceID());
}

TEST_F(SlotsTest, AFailedPairedSlotWriteRemovesItsFilesAndKeepsTheActiveSlot) {
  auto machine = machineIn("paired", kWatchA);
  makeActive(machine, managerFor(kWatchA, true));
  // A directory where the machine's file would go makes the write fail.
  ASSERT_TRUE(platform::files::createDirectories(
      VKDataFilePaths::pathToVeskRegistryHistoryActiveStateMachineFile(kWatchA) + "/blocked"));

  // Nothing is stored for kWatchB. The old slot is saved before the target is looked up, so the
  // failure reported is the write and not a missing machine.
  auto result = switchTo(*this, *daemon_, kWatchB, [this](auto b) { onDaemon(b); });
  EXPECT_EQ(result, false);
  EXPECT_TRUE(logs_.contains("Failed to write active slot to paired slot for pairingID " + kWatchA.string() +
                             ", cleaning up"));
  EXPECT_TRUE(logs_.contains("Calling completion (failure)"));
  EXPECT_EQ(daemon_->activeMachine(), machine);
  EXPECT_FALSE(machine->invalidated());
  // The recovery file is removed as well, so no parked slot is left with one of its two files.
  EXPECT_FALSE(recoveryFileExists(kWatchA));
}

TEST_F(SlotsTest, SlotPredicates) {
  // Before a slot is made active there is nothing to save, yet a switch is allowed.
  EXPECT_FALSE(daemon_->shouldSaveActiveSlot());
  EXPECT_TRUE(daemon_->okayToSwitchActiveSlot());

  auto machine = machineIn("paired", std::nullopt);
  makeActive(machine, managerFor(kWatchC, false));
  EXPECT_FALSE(daemon_->shouldSaveActiveSlot());  // no device ID
  EXPECT_EQ(daemon_->_getActiveSlotPairingID(), kWatchC);  // the manager's, as the machine has none
  // Once the machine has a device ID it takes precedence: the answer changes from the manager's
  // kWatchC to kWatchA, and the paired slot becomes worth saving.
  machine->state()->setDeviceID(kWatchA);
  EXPECT_TRUE(daemon_->shouldSaveActiveSlot());
  EXPECT_EQ(daemon_->_getActiveSlotPairingID(), kWatchA);

  // A switch depends on the state's name here: "enablingDaemons" blocks it, while
  // "bluetoothAdvertising" permits it again.
  machine->state()->setCurrentStateName("enablingDaemons");
  EXPECT_FALSE(daemon_->okayToSwitchActiveSlot());
  machine->state()->setCurrentStateName("bluetoothAdvertising");
  EXPECT_TRUE(daemon_->okayToSwitchActiveSlot());
}

}  // namespace
}  // namespace daemon_test
