/*
 * Takes the coordinator through its pairing modes, its one-shot timer, the three readiness events
 * and the two characteristics it serves to a phone. Each test acts on the factory queue, advances
 * virtual time where needed, then compares the coordinator with what the fakes recorded. Tests
 * about advertising enter through advertise(), which also waits for old peers to be unpaired. The
 * readiness tests skip advertising and raise the events directly on a coordinator that is still
 * inactive.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "daemon/bluetooth/tests/coordinator_support.h"
#include "daemon/records/VKPBWatchPairingExtendedMetadata.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"

namespace {

namespace bt = platform::bluetooth;
using platform::UUID;

const UUID kPhoneID = *UUID::fromString("C0C0C0C0-2222-3333-4444-555555555555");
const UUID kGhostID = *UUID::fromString("60560560-2222-3333-4444-555555555555");
const UUID kPushID = *UUID::fromString(EPSetupPushCharacteristicUUIDString);
const UUID kMetadataID = *UUID::fromString(EPWatchPairingMetadataCharacteristicUUIDString);

class CoordinatorTest : public ::testing::Test, public CoordinatorFixture {
 protected:
  void advertise(VKPairingMode mode) {
    run([&, mode] {
      pair->advertiseAndPairWithAdvertisedName_andPairingMode_withGetStartedBlock(kName, mode, [this] { ++started; });
    });
    env.advance(3);  // the mass unpairer gives up on confirmations after 2 s at most
  }
  // Counts calls of the get-started block, so a check for 1 catches a second call as well as a
  // missing one.
  int started = 0;
};

// --- modes and the update cycle

TEST_F(CoordinatorTest, WatchOutOfBandModeUnpairsThenAdvertisesWithTheKeyAndStartsOnceDeviceAndKeyExist) {
  // A peer paired beforehand gives the unpairing step something to remove; without it the list of
  // unpair requests would stay empty.
  air->addPairedPeer(kGhostID);
  advertise(VKPairingModeWatchOOB);
  EXPECT_EQ(air->unpairRequests(), std::vector<UUID>{kGhostID});
  ASSERT_TRUE(pair->advertiser());
  ASSERT_TRUE(pair->generator());
  EXPECT_TRUE(pair->pipeManager());
  EXPECT_FALSE(pair->discoverer());
  EXPECT_EQ(pair->pairingMode(), VKPairingModeWatchOOB);
  EXPECT_EQ(pair->pairingStrategy(), VKPairingStrategySimultaneous);
  EXPECT_EQ(pair->pairingStyle(), VKPairingStyleOOB);

  // The key the air made is the state's, the clients', and the one the advertiser serves.
  auto key = air->latestLocalOOBData();
  ASSERT_TRUE(key);
  EXPECT_EQ(state()->operationOOBKey(), key);
  EXPECT_EQ(daemon->lastOOBKey(), key);
  EXPECT_EQ(factory->advertisingName(), std::optional<std::string>(kName));
  EXPECT_TRUE(factory->fastAdvertising());
  EXPECT_EQ(factory->advertiserManager()->characteristics().count(kPushID), 1u);
  EXPECT_EQ(factory->advertiserManager()->characteristics().count(kMetadataID), 1u);
  // With nothing on the air, the fallback is an empty dictionary and the lookup yields a default
  // value, so the check fails instead of reading an empty optional.
  EXPECT_EQ(air->advertisementData().value_or(platform::Value::Dictionary{})[platform::Value(
                bt::AdvertisementKey::kLocalName)],
            platform::Value(kName));

  EXPECT_EQ(started, 1);
  EXPECT_EQ(state()->deviceID(), daemon->nextPairingID);
  EXPECT_TRUE(pair->haveFinishedCreatingPairingDevice());
  EXPECT_EQ(state()->advertisedName(), std::optional<std::string>(kName));
  auto ops = daemon->operations();
  EXPECT_EQ(daemon->count("createDeviceFromPairingRequest:withBlock:"), 1u);
  EXPECT_EQ(daemon->count("updateLastUnpairReason:"), 1u);
  EXPECT_EQ(daemon->count("deleteUnexpectedMXRPairedDevices"), 1u);
  EXPECT_EQ(machine->puppetState, "bluetoothAdvertising");
  // The machine refers to its puppet weakly, so it has to be locked before it can be compared.
  EXPECT_EQ(machine->puppet.lock(), pair);
  // startEvent exists only on the fake state. The cast is unchecked and holds because the
  // fixture's machine is a fake; the raw pointer stays valid because the machine keeps its state.
  FakeStateMachineState* fake = static_cast<FakeStateMachineState*>(state().get());
  EXPECT_EQ(fake->startEvent, std::optional<std::string>("QLNWobbetOOBPairRequest"));
  // The vectors are compared element by element, so the order of the recovery steps is checked as
  // well as their presence.
  EXPECT_EQ(steps(), (std::vector<std::string>{"obliterate " + daemon->stateDirectory, "resetNVRAM", "velmoraReset"}));
}

TEST_F(CoordinatorTest, WatchOutOfBandModeWaitsForTheRegistryDeviceBeforeStarting) {
  // Holding back the registry's answer leaves the device as the one missing condition: the
  // advertiser and the key are already there, yet the block has not run.
  daemon->completeAtOnce = false;
  advertise(VKPairingModeWatchOOB);
  EXPECT_TRUE(pair->advertiser());
  EXPECT_TRUE(state()->operationOOBKey());
  EXPECT_EQ(started, 0);
  // The held completions are run on the factory queue, since they lead back into the coordinator.
  run([&] { daemon->runPendingCompletions(); });
  EXPECT_EQ(started, 1);
}

TEST_F(CoordinatorTest, WatchPasscodeModeHasNoKeyGeneratorAndStartsOnceTheAdvertiserExists) {
  advertise(VKPairingModeWatchPasscode);
  // No generator means that no key will ever arrive in this mode, so the start must not wait for
  // one.
  EXPECT_FALSE(pair->generator());
  EXPECT_TRUE(pair->advertiser());
  EXPECT_EQ(pair->pairingStyle(), VKPairingStylePasscode);
  EXPECT_FALSE(state()->operationOOBKey());
  EXPECT_EQ(started, 1);
  FakeStateMachineState* fake = static_cast<FakeStateMachineState*>(state().get());
  EXPECT_EQ(fake->startEvent, std::optional<std::string>("QLNWobbetPasscodePairRequest"));
}

TEST_F(CoordinatorTest, FinishingWhileNotReadyRecoversTearsDownAndCallsPendingBlocks) {
  daemon->completeAtOnce = false;  // the registry device never comes: the block waits
  advertise(VKPairingModeWatchOOB);
  ASSERT_EQ(started, 0);
  platform::testing::LogCapture logs;
  // No readiness event was raised before this, so finishing takes the recovery path and activates
  // nothing. The waiting block still runs, which is why started becomes 1 without a registry
  // device.
  run([&] { pair->setPairingMode(VKPairingModeFinish); });
  EXPECT_EQ(started, 1);
  EXPECT_EQ(daemon->count("startRecovery"), 1u);
  EXPECT_EQ(daemon->count("activateDevice:withCompletion:"), 0u);
  EXPECT_TRUE(logs.contains("ExtensiblePair: Not activating because"));
  EXPECT_TRUE(logs.contains("ExtensiblePair: Entering Done/Inactive state calling pending blocks"));
  EXPECT_FALSE(pair->advertiser());
  EXPECT_FALSE(pair->generator());
  EXPECT_FALSE(pair->unpairer());
  EXPECT_FALSE(pair->pipeManager());
  EXPECT_FALSE(pair->haveStartedCreatingPairingDevice());
  FakeStateMachineState* fake = static_cast<FakeStateMachineState*>(state().get());
  EXPECT_FALSE(fake->startEvent);
  EXPECT_TRUE(machine->events.empty());  // puppet mode is left only after an activation
  // A late registry answer of the torn-down attempt changes nothing.
  run([&] { daemon->runPendingCompletions(); });
  EXPECT_FALSE(pair->haveFinishedCreatingPairingDevice());
}

TEST_F(CoordinatorTest, ResetWithAnotherMachineDropsEverythingAndSwitchesStrategyOnlyWhenItChanges) {
  advertise(VKPairingModeWatchPasscode);
  ASSERT_TRUE(pair->advertiser());
  auto next = std::make_shared<FakeStateMachine>();
  run([&] { pair->resetWithMachine(next); });
  EXPECT_EQ(pair->pairingMode(), VKPairingModeInactive);
  EXPECT_FALSE(pair->advertiser());
  EXPECT_EQ(pair->machine(), next);
  // Replacing the machine tears the attempt down without recovery, unlike finishing before the
  // coordinator is ready.
  EXPECT_EQ(daemon->count("startRecovery"), 0u);
  // Capturing starts only now, so a strategy message logged during advertising or the reset cannot
  // affect the checks below.
  platform::testing::LogCapture logs;
  // The strategy is already simultaneous at this point, so asking for it again logs nothing; the
  // sequential one below is a real change.
  run([&] { pair->setPairingStrategy_andStyle(VKPairingStrategySimultaneous, VKPairingStyleOOB); });
  EXPECT_FALSE(logs.contains("Switching to pairing strategy"));
  run([&] { pair->setPairingStrategy_andStyle(VKPairingStrategySequential, VKPairingStyleOOB); });
  EXPECT_TRUE(logs.contains("Switching to pairing strategy VKPairingStrategySequential"));
}

TEST_F(CoordinatorTest, TheOneShotTimerRunsOnceAndANewDurationReplacesIt) {
  int fired = 0;
  // The increments 1, 10 and 100 tell which block ran. This timer is due at 5 s, but it is
  // replaced at 3 s by one due at 8 s. At 7 s fired is still 0, which shows that the first was
  // cancelled, and at 9 s it is 10.
  run([&] { pair->setTimerDuration_withBlock(5, [&] { fired += 1; }); });
  env.advance(3);
  run([&] { pair->setTimerDuration_withBlock(5, [&] { fired += 10; }); });
  env.advance(4);
  EXPECT_EQ(fired, 0);
  env.advance(2);
  EXPECT_EQ(fired, 10);
  run([&] { pair->setTimerDuration_withBlock(1, [&] { fired += 100; }); });
  // A null block cancels the pending timer and sets no new one, so the 100 is never added.
  run([&] { pair->setTimerDuration_withBlock(1, nullptr); });
  env.advance(5);
  EXPECT_EQ(fired, 10);
}

// --- readiness

TEST_F(CoordinatorTest, EveryOrderOfTheThreeReadinessEventsFinishesExactlyWithTheLast) {
  const UUID pairingID = UUID::random();
  // The array has to start in ascending order, because next_permutation stops after the highest
  // order. From 0, 1, 2 it goes through all six.
  std::array<int, 3> order{0, 1, 2};
  do {
    SCOPED_TRACE(std::to_string(order[0]) + std::to_string(order[1]) + std::to_string(order[2]));
    auto fresh = std::make_shared<FakeStateMachine>();
    // No advertising runs here to create a registry device, so the device ID is put into the state
    // by hand.
    fresh->machineState()->setDeviceID(pairingID);
    // The reset also clears the readiness gathered in the previous round; otherwise the first
    // event of this order could already finish the pairing.
    run([&] { pair->resetWithMachine(fresh); });
    // The daemon fake is shared by all six rounds and its counts only grow, so each round compares
    // against a snapshot.
    size_t activations = daemon->count("activateDevice:withCompletion:");
    for (int i = 0; i < 3; ++i) {
      run([&, i] {
        switch (order[i]) {
          case 0: pair->bluetoothPaired(kPhoneID); break;
          case 1: pair->accountAndDeviceReady(); break;
          default: pair->propertiesReceived(); break;
        }
      });
      // i is the position in the order, not the event. For the order 2, 0, 1 the mode stays
      // inactive after the properties and the Bluetooth peer, and becomes finish with the account
      // event.
      EXPECT_EQ(pair->pairingMode(), i == 2 ? VKPairingModeFinish : VKPairingModeInactive) << "event " << i;
    }
    EXPECT_EQ(daemon->count("activateDevice:withCompletion:"), activations + 1);
    EXPECT_EQ(fresh->events, std::vector<std::string>{"extensiblePairJumpToCheckState"});
    EXPECT_FALSE(fresh->machineState()->isBluetoothPairComplete());  // teardown
  } while (std::next_permutation(order.begin(), order.end()));
  // One clean-up for each of the six orders.
  EXPECT_EQ(daemon->count("cleanUpDevices:withCompletion:"), 6u);
  EXPECT_EQ(daemon->count("startRecovery"), 0u);
}

TEST_F(CoordinatorTest, ARepeatedReadinessEventIsEvaluatedOnceAndBluetoothKeepsTheFirstPeer) {
  platform::testing::LogCapture logs;
  run([&] {
    pair->accountAndDeviceReady();
    pair->accountAndDeviceReady();
    pair->bluetoothPaired(kPhoneID);
    pair->bluetoothPaired(kGhostID);
  });
  // The second account event adds no line, so a repeated event does not start another evaluation.
  EXPECT_EQ(logs.count("ExtensiblePair: accountAndDeviceReady- not ready yet"), 1u);
  // propertiesReceived is not called in this test, yet one line under that name is expected, so
  // the name in the log does not tell which event was raised.
  EXPECT_EQ(logs.count("ExtensiblePair: propertiesReceived- not ready yet"), 1u);
  EXPECT_EQ(pair->pairedBTDeviceUUID(), std::optional<UUID>(kPhoneID));
  EXPECT_TRUE(pair->hasStartedPairing());
  // The account and Bluetooth conditions are met while the properties are still missing, which
  // keeps the pairing from finishing.
  EXPECT_TRUE(logs.contains("ExtensiblePair: BT:YES MXR:YES IPE:NO"));
}

// --- served characteristics

TEST_F(CoordinatorTest, TheSetupPushTakesExactlyTheWordPush) {
  advertise(VKPairingModeWatchPasscode);
  auto phone = air->addPhone(kPhoneID, -40);
  phone->connectToWatch([](platform::ErrorRef) {});
  env.runUntilIdle();
  struct Case {
    const char* name;
    platform::Data value;
    bool accepted;
  };
  // The comparison is on whole bytes: a change of case, one trailing byte or no bytes at all is
  // refused.
  const Case cases[] = {
      {"push", {'p', 'u', 's', 'h'}, true},
      {"upper case", {'P', 'U', 'S', 'H'}, false},
      {"with a newline", {'p', 'u', 's', 'h', '\n'}, false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this reset the notification posted for the accepted case would still be counted in
    // the refused ones, which expect 0.
    platform::notify::testing::reset();
    // The outer optional tells a write that was never answered from one answered with a null
    // error, which means success.
    std::optional<platform::ErrorRef> result;
    phone->writeWatchCharacteristic(kPushID, c.value, [&](platform::ErrorRef e) { result = e; });
    env.runUntilIdle();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result == nullptr, c.accepted);
    EXPECT_EQ(posted(VKWatchSetupPushKestroNotification), c.accepted ? 1u : 0u);
  }
}

TEST_F(CoordinatorTest, TheMetadataReadServesProductTypeChipAndTheFailsafeFlag) {
  run([&] { pair->setPostFailsafeObliteration(true); });
  advertise(VKPairingModeWatchPasscode);
  auto phone = air->addPhone(kPhoneID, -40);
  phone->connectToWatch([](platform::ErrorRef) {});
  env.runUntilIdle();
  std::optional<platform::Data> value;
  phone->readWatchCharacteristic(kMetadataID, 0, [&](std::optional<platform::Data> v, platform::ErrorRef) { value = v; });
  env.runUntilIdle();
  ASSERT_TRUE(value);
  auto metadata = VKPBWatchPairingExtendedMetadata::initWithData(*value);
  ASSERT_TRUE(metadata);
  // The product type and chip number are the answers that the fixture's constructor gave to the
  // simulated attributes.
  EXPECT_EQ(metadata->productType(), std::optional<std::string>("Watch7,3"));
  EXPECT_EQ(metadata->chipID(), 33040);
  EXPECT_TRUE(metadata->postFailsafeObliteration());

  // Once the coordinator is gone the read is answered with an error.
  run([&] { pair.reset(); });
  std::optional<platform::ErrorRef> error;
  phone->readWatchCharacteristic(kMetadataID, 0, [&](std::optional<platform::Data>, platform::ErrorRef e) { error = e; });
  env.runUntilIdle();
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(*error);
  // The fixture's destructor calls through pair, so an empty pointer must not be left behind. The
  // replacement needs no delegate or machine for that.
  run([&] { pair = VKExtensiblePair::initWithFactory(factory, platform::deviceattributes::DeviceAttributes::shared(), stepFactory); });
}

}  // namespace
