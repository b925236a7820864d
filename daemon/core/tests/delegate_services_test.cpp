/*
 * Drives a recording daemon through its own entry points on virtual time and checks the registry,
 * the mirrored state, the status code and the log that result. A test begins with a settled daemon
 * made without its start-up chain, seeds it with addRecords or hook(), then does the daemon's work
 * inside onDaemon. That helper posts to the registry daemon queue and runs until idle, so
 * expectations placed after it see completed work, and blocks can capture the test's locals by
 * reference.
 */
#include "daemon/core/tests/daemon_fixture.h"

#include <algorithm>
#include <mutex>

#include "daemon/foundation/VKOSTransaction.h"
#include "daemon/foundation/VKRootCommander.h"

namespace daemon_test {
namespace {

using DelegateServicesTest = DaemonTest;

TEST_F(DelegateServicesTest, ActivationMovesTheActiveFlagAndCleansUpWithoutTheActiveRecord) {
  addRecords({{kWatchA, record(true, true)}, {kWatchB, record(true)}, {kWatchC, record(false)}});
  bool done = false;
  onDaemon([&] { daemon_->activateDevice_withCompletion(kWatchB, [&] { done = true; }); });
  EXPECT_TRUE(done);
  auto collection = daemon_->collection();
  EXPECT_EQ(collection->activeDeviceID(), kWatchB);
  EXPECT_FALSE(collection->objectForKeyedSubscript(kWatchA)->isActive());
  // kWatchC was seeded as not paired and is gone after the activation; kWatchA lost the active
  // flag but is still paired, so three records become two.
  EXPECT_EQ(registryIDs(), (std::vector<UUID>{kWatchA, kWatchB}));
}

TEST_F(DelegateServicesTest, PairingTransactionAndBluetoothMapBookkeeping) {
  const UUID bluetoothID = *UUID::fromString("B0000000-0000-0000-0000-000000000009");
  onDaemon([&] {
    daemon_->clearPairingTransaction();  // harmless without one
    hook().pairingTransaction() = VKOSTransaction::transactionWithName("pairing");
    // The vote alone moves the status code to Pairing. Clearing the transaction has to drop the
    // vote as well, or the code would stay at Pairing instead of falling back to Invalid.
    hook().pairingStatusCodeVote() =
        EPVeskRegistryStatusCodeElection::sharedInstance()->newStatusCodeVote(VKPairedDeviceRegistryStatusCodePairing);
    EXPECT_EQ(daemon_->statusCode(), VKPairedDeviceRegistryStatusCodePairing);
    daemon_->clearPairingTransaction();
    EXPECT_FALSE(daemon_->pairingTransaction());
    EXPECT_EQ(daemon_->statusCode(), VKPairedDeviceRegistryStatusCodeInvalid);

    daemon_->setPairingID_forBluetoothID(kWatchA, bluetoothID);
    EXPECT_EQ(daemon_->bluetoothIDToPairingID().at(bluetoothID), kWatchA);
    // An empty pairing ID erases the entry for that Bluetooth ID; it does not store an empty value
    // under it.
    daemon_->setPairingID_forBluetoothID(std::nullopt, bluetoothID);
    EXPECT_TRUE(daemon_->bluetoothIDToPairingID().empty());
  });
}

// Records each enable request and answers every one with an error. The answer is posted to the
// caller's queue, so it arrives after the request has returned, and the completion must not be
// null.
class AnsweringRootCommander : public VKRootCommander {
 public:
  void enableVeskDaemonsWithBool_withQueue_withCompletion(bool enable, platform::DispatchQueueRef queue,
                                                          ErrorCompletion completion) override {
    asked.push_back(enable);
    queue->async([completion] { completion(platform::Error::make("helper", 5)); });
  }
  std::vector<bool> asked;
};

TEST_F(DelegateServicesTest, WithoutARecordOrBluetoothIdentityTheAnswersAreNegativeAndNoSecretIsLogged) {
  // The answers come back on different queues (the daemon's and a global one), which may
  // run at once: they are gathered under a lock.
  std::mutex mutex;
  std::vector<std::string> answers;
  auto answer = [&](std::string text) {
    std::lock_guard<std::mutex> lock(mutex);
    answers.push_back(std::move(text));
  };
  onDaemon([&] {
    daemon_->MXRLocalPairingSetupCompletedWithBlock([&](bool ok) { answer(ok ? "setup YES" : "setup NO"); });
    daemon_->createLocalPairingStore_andNotifyPairingBeginning_withBlock(
        kWatchA, true, [&](bool ok) { answer(ok ? "store YES" : "store NO"); });
    daemon_->getPairedPairingIDForBluetoothID_completion(
        kWatchB, [&](const std::optional<UUID>& id) { answer(id ? "id" : "no id"); });
    daemon_->sendQLNBTPairRequestMessage_withCompletion(kWatchA, [&] { answer("pair request"); });
    daemon_->sendQLNOOBKeyChanged(platform::Data{0xAB, 0xCD, 0xEF});
    daemon_->sendQLNDeviceNeedsPasscodeMessage_passcode(kWatchA, 735102);
  });
  // Each must come, negative, once.
  std::sort(answers.begin(), answers.end());
  // Sorting makes the result independent of which queue answered first. A missing or repeated
  // answer changes the vector's length and fails the comparison.
  EXPECT_EQ(answers, (std::vector<std::string>{"no id", "pair request", "setup NO", "store NO"}));
  EXPECT_TRUE(logs_.contains("sendQLNOOBKeyChanged: key present"));
  // The passcode is looked for as the decimal text it was passed as, the key bytes as hex in both
  // letter cases.
  EXPECT_FALSE(logs_.contains("735102"));
  EXPECT_FALSE(logs_.contains("abcdef"));
  EXPECT_FALSE(logs_.contains("ABCDEF"));
}

TEST_F(DelegateServicesTest, EnablingDaemonsAsksTheHelperAndStartRecoveryMarksTheManager) {
  auto helper = std::make_shared<AnsweringRootCommander>();
  hook().rootCommander() = helper;
  // With no device ID the manager uses the active slot's recovery file, and it holds one undo
  // step.
  auto manager = managerFor(std::nullopt, true);
  makeActive(machineIn("enablingDaemons", kWatchA), manager);
  onDaemon([&] {
    daemon_->enableDaemons();
    daemon_->startRecovery();
  });
  // The helper answered with an error, yet only one request was made by the time the queues were
  // idle.
  EXPECT_EQ(helper->asked, std::vector<bool>{true});
  EXPECT_TRUE(manager->isRecoveryRequested());
  EXPECT_EQ(daemon_->maxPairingCompatibilityVersion(), 11);
}

}  // namespace
}  // namespace daemon_test

namespace daemon_test {
namespace {

using StartUpTest = DaemonTest;

TEST_F(StartUpTest, AFreshDaemonMirrorsTheRegistryItOpensAndHoldsNoKeepAlive) {
  const UUID bluetoothID = *UUID::fromString("B0000000-0000-0000-0000-000000000007");
  auto active = record(true, true);
  active.emplace(_VKDevicePropertyBluetoothIdentifier, Value(bluetoothID));
  addRecords({{kWatchA, active}});
  // The fixture's own daemon has already logged its start; without this the check that "Foundation
  // started" is absent would fail.
  logs_.clear();
  // A second daemon over the same directories: what it knows of kWatchA comes from the registry
  // the first one wrote.
  auto daemon = RecordingDaemon::make();
  EXPECT_FALSE(logs_.contains("Foundation started"));  // nothing of the start-up runs in the initializer
  env_.runUntilIdle();
  EXPECT_TRUE(logs_.contains("[VKRegistryDaemon init]"));
  EXPECT_TRUE(logs_.contains("Foundation started"));
  onDaemon([&] {
    EXPECT_EQ(daemon->mirrorOfActiveDeviceID(), kWatchA);
    EXPECT_TRUE(daemon->mirrorOfIsPaired());
    EXPECT_EQ(daemon->bluetoothIDToPairingID(), (std::map<UUID, UUID>{{bluetoothID, kWatchA}}));
    EXPECT_TRUE(daemon->delayPairingRequestQueueSuspended());
  });
  EXPECT_FALSE(platform::files::fileExists(VKOSTransactionLogger::keepAliveFilePath()));
  EXPECT_EQ(VKPairingDaemon::proxyClass(), "VKPairingProxy");
}

}  // namespace
}  // namespace daemon_test
