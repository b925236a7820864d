/*
 * Runs whole pairing attempts through the pairing coordinator, on the watch side and on the
 * companion side, with a simulated phone, a recording daemon and a fake state machine around it. A
 * test starts advertising or discovery, lets the phone connect, write a strategy record or ask for
 * pairing, and then compares the recorded daemon calls, recovery steps, local pairing operations
 * and pairing error. An attempt ends in the Finish mode, either when everything has arrived or
 * through an error that starts recovery. A watchdog bounds the wait, so many checks depend on
 * exact amounts of simulated time. Tests that loop over cases reset the coordinator with a fresh
 * state machine for each pass.
 */
#include <gtest/gtest.h>

#include "daemon/bluetooth/VKConcurrentPipeManager.h"
#include "daemon/bluetooth/tests/coordinator_support.h"

namespace {

namespace bt = platform::bluetooth;
using platform::UUID;

const UUID kPhoneID = *UUID::fromString("F1F1F1F1-2222-3333-4444-555555555555");
const UUID kGhostID = *UUID::fromString("60560560-2222-3333-4444-555555555555");

class CoordinatorFlowTest : public ::testing::Test, public CoordinatorFixture {
 protected:
  // Brings the watch side to the point where a phone is connected but has not asked for anything.
  // The three seconds let the advertiser come up before the phone joins, and the ASSERT stops this
  // helper early if it did not.
  void advertise(VKPairingMode mode) {
    run([&, mode] { pair->advertiseAndPairWithAdvertisedName_andPairingMode_withGetStartedBlock(kName, mode, nullptr); });
    env.advance(3);
    ASSERT_TRUE(pair->advertiser());
    phone = air->addPhone(kPhoneID, -40);
    phone->connectToWatch([](platform::ErrorRef) {});
    env.runUntilIdle();
  }
  // The completion writes to a local variable, so the queue is drained before returning. The
  // ASSERT checks that the write was answered, not that it succeeded.
  void writeRecord(VKPairingStrategy strategy, VKPairingStyle style) {
    std::optional<platform::ErrorRef> done;
    phone->writeWatchCharacteristic(EPPairingCharacteristicUUID(),
                                    VKExtensiblePair::dataFromPairingStrategy_andStyle(strategy, style),
                                    [&](platform::ErrorRef e) { done = e; });
    env.runUntilIdle();
    ASSERT_TRUE(done.has_value());
  }
  void requestOOBPairing() {
    bt::sim::PairingScript script;
    script.type = bt::PairingType::PasskeyOutOfBand;
    // The key is whatever out-of-band data the watch generated last, so this helper has to be
    // called after advertise(). In a mode that generates none, the request goes out without a
    // usable key.
    script.oobKey = air->latestLocalOOBData();
    phone->requestPairing(script);
    env.runUntilIdle();
  }
  // Keeps the phone's own order of operations, so a comparison with {"add", "connect"} checks the
  // sequence as well as the presence of each step.
  std::vector<std::string> localPairing() const {
    std::vector<std::string> ops;
    for (const auto& call : mxrPhone->localPairingCalls())
      if (call.device == kPhoneID) ops.push_back(call.operation);
    return ops;
  }
  void advertiseOnly() {
    run([&] {
      pair->advertiseAndPairWithAdvertisedName_andPairingMode_withGetStartedBlock(kName, VKPairingModeWatchPasscode,
                                                                                nullptr);
    });
    env.advance(3);
  }
  // The two unpair steps for the peer, in the order recovery performs them.
  std::vector<std::string> pairedSteps() const {
    return {"unpairBluetooth " + kPhoneID.string(), "mxrUnpair " + kPhoneID.string()};
  }

  bt::sim::RemotePhoneRef phone;
};

TEST_F(CoordinatorFlowTest, SimultaneousOutOfBandPairingRunsToTheMessagingLinkAndFinishesWhenReady) {
  advertise(VKPairingModeWatchOOB);
  // Read before the pairing starts, so that the deleted pairing store and the pairing-to-Bluetooth
  // mapping checked below can be compared with the ID this attempt was due to get.
  const UUID pairingID = daemon->nextPairingID;
  requestOOBPairing();

  EXPECT_EQ(phone->lastPairingSucceeded(), std::optional<bool>(true));
  EXPECT_TRUE(state()->isBluetoothPairComplete());
  EXPECT_EQ(pair->pairedBTDeviceUUID(), std::optional<UUID>(kPhoneID));
  EXPECT_FALSE(pair->advertiser());
  EXPECT_FALSE(pair->generator());
  EXPECT_FALSE(factory->fastAdvertising());
  EXPECT_TRUE(factory->advertiserNotAvailableToPair());
  EXPECT_EQ(pair->pairers().size(), 1u);
  EXPECT_TRUE(pair->hasWatchdog());
  ASSERT_TRUE(pair->concurrentPipeFactory());
  EXPECT_TRUE(pair->concurrentPipeFactory()->mxrIsPaired());
  // The pipe added the local pairing during Bluetooth pairing; the coordinator only connects.
  EXPECT_EQ(localPairing(), (std::vector<std::string>{"add", "connect"}));
  EXPECT_EQ(posted(VKExtensiblePair::kBeginningToPairNotification), 1u);
  EXPECT_EQ(machine->puppetState, "completeBTMXRPairing");

  // The whole list is compared, so order and repeats count. The state directory is obliterated
  // twice, before and after the two resets, and the peer's old pairings are removed only after
  // that.
  auto expected = std::vector<std::string>{"obliterate " + daemon->stateDirectory, "resetNVRAM", "velmoraReset",
                                           "obliterate " + daemon->stateDirectory};
  for (const auto& s : pairedSteps()) expected.push_back(s);
  expected.push_back("mxrUnpairStartQS " + kPhoneID.string());
  expected.push_back("remoteUnpair " + std::string(kName) + " " + kPhoneID.string());
  expected.push_back("deletePairingStore " + pairingID.string());
  EXPECT_EQ(steps(), expected);

  EXPECT_EQ(daemon->count("sendQLNBTPairRequestMessage:withCompletion:"), 1u);
  EXPECT_EQ(daemon->count("createLocalPairingStore:andNotifyPairingBeginning:withBlock:"), 1u);
  EXPECT_EQ(daemon->count("connectMXRDuringPairing"), 1u);
  EXPECT_EQ(daemon->count("activateDevice:withCompletion:"), 1u);
  bool mapped = false;
  for (const auto& call : daemon->calls())
    mapped |= call.operation == "setPairingID:forBluetoothID:" && call.pairingID == pairingID && call.bluetoothID == kPhoneID;
  EXPECT_TRUE(mapped);

  // The account and device alone do not finish the attempt. The mode stays WatchOOB until the
  // initial properties arrive too, and that second event moves it to Finish and activates the
  // device once more.
  run([&] { pair->accountAndDeviceReady(); });
  EXPECT_EQ(pair->pairingMode(), VKPairingModeWatchOOB);
  run([&] { pair->propertiesReceived(); });
  EXPECT_EQ(pair->pairingMode(), VKPairingModeFinish);
  EXPECT_EQ(daemon->count("activateDevice:withCompletion:"), 2u);
  EXPECT_EQ(daemon->count("startRecovery"), 0u);
  EXPECT_EQ(machine->events, std::vector<std::string>{"extensiblePairJumpToCheckState"});
  EXPECT_FALSE(pair->hasWatchdog());
  EXPECT_TRUE(pair->pairers().empty());
  // Long enough to outlast a watchdog that had survived the finish; a recovery counted here would
  // mean the timer was still armed.
  env.advance(200);
  EXPECT_EQ(daemon->count("startRecovery"), 0u);  // the watchdog went with the teardown
}

// After a written record the messaging local pairing is added once Bluetooth is paired; each
// of its failures ends the attempt with the error that names it.
TEST_F(CoordinatorFlowTest, SequentialPairingAddsTheLocalPairingAfterBluetoothAndEachFailureEndsTheAttempt) {
  // `failingOperation` names the local pairing step that is made to fail, or is null for none.
  // `error` is the expected pairing error code, with -1 for no error. `localPairing` lists the
  // operations attempted, so a failed add must not be followed by a connect.
  struct Case {
    const char* name;
    const char* failingOperation;
    bool storeSucceeds;
    int64_t error;
    std::vector<std::string> localPairing;
  };
  const Case cases[] = {
      {"succeeds", nullptr, true, -1, {"add", "connect"}},
      {"add fails", "add", true, 33, {"add"}},
      {"connect fails", "connect", true, 33, {"add", "connect"}},
      {"store fails", nullptr, false, 27, {"add", "connect"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = std::make_shared<FakeStateMachine>();
    run([&] { pair->resetWithMachine(fresh); });
    machine = fresh;
    recovery->steps.clear();
    // Posted notifications and recovery steps pile up across passes, so they are cleared here; the
    // expected count of 1 below then belongs to this pass alone.
    platform::notify::testing::reset();
    daemon->localPairingStoreSucceeds = c.storeSucceeds;
    // A new simulated phone starts with an empty call list and no failure armed by the pass
    // before.
    mxrPhone = platform::mxr::sim::Phone::create();
    if (c.failingOperation)
      mxrPhone->failNextLocalPairing(c.failingOperation, platform::Error::make("test.mxr", 40));
    air->removePhone(kPhoneID);
    advertise(VKPairingModeWatchOOB);
    writeRecord(VKPairingStrategySequential, VKPairingStyleOOB);
    EXPECT_EQ(pair->pairingStrategy(), VKPairingStrategySequential);
    EXPECT_EQ(posted(VKExtensiblePair::kBeginningToPairNotification), 1u);
    requestOOBPairing();
    EXPECT_EQ(phone->lastPairingSucceeded(), std::optional<bool>(true));
    // With the sequential strategy no pipe takes part in the Bluetooth pairing, so the "add" seen
    // here comes from the step after it. In the simultaneous test above the pipe had already made
    // it.
    EXPECT_FALSE(pair->concurrentPipeFactory());
    EXPECT_EQ(localPairing(), c.localPairing);
    EXPECT_EQ(pairingErrorCode(), c.error);
    // Success leaves the mode at WatchOOB, because the account, device and properties are never
    // delivered here. A failure ends the attempt straight away.
    EXPECT_EQ(pair->pairingMode(), c.error < 0 ? VKPairingModeWatchOOB : VKPairingModeFinish);
    if (c.error > 0) {
      EXPECT_EQ(daemon->count("startRecovery") > 0, true);
      EXPECT_FALSE(pair->hasWatchdog());
    }
    air->removePhone(kPhoneID);
    run([&] { pair->resetWithMachine(nullptr); });
  }
}

TEST_F(CoordinatorFlowTest, APasskeyPairingHandsThePasskeyToTheClientAndPairsWithItsAnswer) {
  advertise(VKPairingModeWatchPasscode);
  bt::sim::PairingScript script;
  script.type = bt::PairingType::PasskeyDisplay;
  script.passkey = 123456;
  phone->requestPairing(script);
  env.runUntilIdle();
  ASSERT_EQ(pair->pairers().size(), 1u);
  ASSERT_EQ(daemon->lastPasskey(), std::optional<uint32_t>(123456));
  EXPECT_EQ(pair->pairingStyle(), VKPairingStylePasscode);
  EXPECT_TRUE(pair->hasWatchdog());  // armed by the request
  EXPECT_EQ(machine->puppetState, "completeBTMXRPairing");

  // A record arriving while the pairer runs is ignored.
  writeRecord(VKPairingStrategySequential, VKPairingStyleOOB);
  // The ignored record asked for the sequential strategy and the out-of-band style, so unchanged
  // values on both show that nothing of it was taken over.
  EXPECT_EQ(pair->pairingStrategy(), VKPairingStrategySimultaneous);
  EXPECT_EQ(pair->pairingStyle(), VKPairingStylePasscode);

  // A new request while the pairer runs changes nothing but still gets its block called.
  int started = 0;
  // The second request differs from the running one in both name and mode. The checks below still
  // find the old name, mode and strategy, while the block has run exactly once so that the caller
  // is not left waiting.
  run([&] {
    pair->advertiseAndPairWithAdvertisedName_andPairingMode_withGetStartedBlock("Other000", VKPairingModeWatchOOB,
                                                                              [&] { ++started; });
  });
  EXPECT_EQ(started, 1);
  EXPECT_EQ(pair->pairingMode(), VKPairingModeWatchPasscode);
  EXPECT_EQ(state()->advertisedName(), std::optional<std::string>(kName));
  EXPECT_EQ(pair->pairingStrategy(), VKPairingStrategySimultaneous);

  run([&] { pair->respondWithPasscode(123456); });
  env.runUntilIdle();
  EXPECT_EQ(phone->lastPairingSucceeded(), std::optional<bool>(true));
  EXPECT_TRUE(state()->isBluetoothPairComplete());
  EXPECT_EQ(posted(VKExtensiblePair::kBeginningToPairNotification), 1u);
}

TEST_F(CoordinatorFlowTest, AnOutOfBandRequestWithoutAKeyIsNotAnswered) {
  advertise(VKPairingModeWatchPasscode);
  requestOOBPairing();
  env.advance(5);
  // A pairer is made for the request but sends no response to the phone. The watchdog is armed by
  // the request step, so its absence shows that the attempt stopped before that step.
  EXPECT_EQ(pair->pairers().size(), 1u);
  EXPECT_TRUE(air->pairingResponses().empty());
  EXPECT_FALSE(pair->hasWatchdog());  // no request step ran
}

// The companion side: the phone advertises, the coordinator unpairs it, writes the strategy
// record and pairs; the stack refuses as the peer was paired before under another identifier.
TEST_F(CoordinatorFlowTest, AGhostPairingIsUnpairedInBluetoothAndTheRegistryAndTheAttemptRecoversWithError7) {
  const UUID ghostPairingID = UUID::random();
  const platform::Data key{7, 7, 7};
  // Lets the daemon translate the ghost's Bluetooth identifier into a registry pairing ID, which
  // is the ID the unpair call has to carry further down.
  daemon->pairedPairingIDForBluetoothID = ghostPairingID;
  air->addPairedPeer(kGhostID);
  phone = air->addPhone(kPhoneID, -40);
  phone->addCharacteristic(EPPairingServiceUUID(), EPPairingCharacteristicUUID(), bt::CharacteristicProperty::kWrite);
  bt::sim::PairingScript script;
  script.type = bt::PairingType::PasskeyOutOfBand;
  script.oobKey = key;
  // Makes the stack refuse the pairing by naming kGhostID as the identifier under which this same
  // peer is already paired.
  script.alreadyPairedAs = kGhostID;
  phone->setPairingScript(script);
  phone->startAdvertising(std::string(kName), {EPPairingServiceUUID()});
  run([&] { pair->discoverAndPairWithAdvertisedName_andOOBKey(kName, key); });
  EXPECT_EQ(pair->pairingStrategy(), VKPairingStrategySequential);
  EXPECT_TRUE(pair->discoverer());
  env.advance(10);

  // The record went out before pairing; the ghost pairing was removed; while the watchdog
  // runs the phone is found and tried again.
  auto records = phone->writesTo(EPPairingCharacteristicUUID());
  ASSERT_EQ(records.size(), 1u);  // written once per peer and strategy
  EXPECT_EQ(records[0], VKExtensiblePair::dataFromPairingStrategy_andStyle(VKPairingStrategySequential, VKPairingStyleOOB));
  auto unpairs = air->unpairRequests();
  // Searches the list instead of comparing it whole, because the coordinator may also have
  // unpaired the phone's current identifier before pairing.
  EXPECT_NE(std::find(unpairs.begin(), unpairs.end(), kGhostID), unpairs.end());
  ASSERT_GE(daemon->count("unpairVKDeviceWithDeviceID:"), 1u);
  for (const auto& call : daemon->calls()) {
    if (call.operation == "unpairVKDeviceWithDeviceID:") {
      EXPECT_EQ(call.pairingID, ghostPairingID);
    }
  }
  EXPECT_TRUE(pair->pairers().empty());

  env.advance(100);  // the watchdog decides
  EXPECT_EQ(pair->pairingMode(), VKPairingModeFinish);
  ASSERT_EQ(pairingErrorCode(), 7);
  auto error = state()->pairingError();
  // The recorded error keeps the domain of the plain error 7 and carries that error's description
  // as its recovery options. The comparison is made against a freshly built error 7, so no text is
  // fixed in the test.
  auto base = vkGetPairingError(7);
  EXPECT_EQ(error->domain(), base->domain());
  const platform::Value* options = error->userInfoValue(platform::ErrorKey::kLocalizedRecoveryOptions);
  ASSERT_TRUE(options);
  EXPECT_EQ(*options, platform::Value(base->description()));
  EXPECT_GE(daemon->count("startRecovery"), 1u);
}

TEST_F(CoordinatorFlowTest, AWatchdogFiringDuringAPairerOnlyLogsAndTheNextFailureRecovers) {
  advertise(VKPairingModeWatchPasscode);
  bt::sim::PairingScript script;
  script.type = bt::PairingType::PasskeyDisplay;
  phone->requestPairing(script);
  env.runUntilIdle();
  ASSERT_TRUE(pair->hasWatchdog());
  platform::testing::LogCapture logs;
  // One second past the limit. The watchdog expires while the pairer still waits for a passcode
  // that nobody enters, so it logs and disarms itself but leaves the mode and the recovery count
  // alone.
  env.advance(VKExtensiblePair::kRequestWatchdogSeconds + 1);
  EXPECT_TRUE(logs.contains("Timeout trying to ExtensiblePair"));
  EXPECT_TRUE(logs.contains("In the middle of pairing. Will cancel after next failure."));
  EXPECT_FALSE(pair->hasWatchdog());
  EXPECT_EQ(daemon->count("startRecovery"), 0u);
  EXPECT_EQ(pair->pairingMode(), VKPairingModeWatchPasscode);
  // Once the pairer gives up there is no watchdog left to allow another try, so this first failure
  // ends the attempt with error 7.
  env.advance(60);  // the unanswered pairer times out
  EXPECT_EQ(pair->pairingMode(), VKPairingModeFinish);
  EXPECT_EQ(pairingErrorCode(), 7);
  EXPECT_GE(daemon->count("startRecovery"), 1u);
}

// The companion side with a passcode: the pairing ID is the daemon's, no registry device is
// made, and the advertised name's pairing version picks the strategy.
TEST_F(CoordinatorFlowTest, CompanionPasscodeModeFindsThePeerAndPairsByTheStrategyOfItsName) {
  // `records` is how many strategy records the phone should receive: one for the sequential
  // strategy, none for the simultaneous one. `bluetoothTimeout` says whether the pairing device
  // should carry the timeout parameter.
  struct Case {
    const char* name;
    VKPairingStrategy strategy;
    size_t records;
    bool bluetoothTimeout;
  };
  // The names differ only in their sixth character: "Wobb1a00" leads to the sequential strategy
  // and "Wobb1100" to the simultaneous one.
  for (const auto& c : {Case{"Wobb1a00", VKPairingStrategySequential, 1, false},
                        Case{"Wobb1100", VKPairingStrategySimultaneous, 0, true}}) {
    SCOPED_TRACE(c.name);
    auto fresh = std::make_shared<FakeStateMachine>();
    machine = fresh;
    run([&] { pair->resetWithMachine(fresh); });
    air->removePhone(kPhoneID);
    phone = air->addPhone(kPhoneID, -40);
    phone->addCharacteristic(EPPairingServiceUUID(), EPPairingCharacteristicUUID(), bt::CharacteristicProperty::kWrite);
    bt::sim::PairingScript script;
    script.type = bt::PairingType::PasskeyEntry;
    script.passkey = 4321;
    phone->setPairingScript(script);
    phone->startAdvertising(std::string(c.name), {EPPairingServiceUUID()});
    const UUID pairingID = UUID::random();
    // The daemon's counters run on across passes, so the count is taken before the request and
    // compared afterwards to show that no device was created in between.
    size_t created = daemon->count("createDeviceFromPairingRequest:withBlock:");
    run([&] { pair->discoverAndPairWithAdvertisedName_andDeviceID(c.name, pairingID); });
    EXPECT_EQ(pair->pairingStrategy(), c.strategy);
    EXPECT_EQ(pair->pairingStyle(), VKPairingStylePasscode);
    EXPECT_TRUE(pair->discoverer());
    EXPECT_TRUE(pair->hasWatchdog());
    env.advance(2);
    EXPECT_EQ(daemon->count("createDeviceFromPairingRequest:withBlock:"), created);
    EXPECT_EQ(state()->deviceID(), std::optional<UUID>(pairingID));
    EXPECT_EQ(phone->writesTo(EPPairingCharacteristicUUID()).size(), c.records);
    ASSERT_EQ(pair->pairingDevices().size(), 1u);
    EXPECT_EQ(pair->pairingDevices()[0]->parameters().count(platform::Value(EPDevice::kBluetoothTimeoutParameter)),
              c.bluetoothTimeout ? 1u : 0u);
    EXPECT_EQ(machine->puppetState, "completeBTMXRPairing");
    EXPECT_EQ(daemon->lastPasskey(), std::optional<uint32_t>(4321));
    run([&] { pair->respondWithPasscode(4321); });
    env.advance(2);
    EXPECT_TRUE(state()->isBluetoothPairComplete());
    EXPECT_FALSE(pair->discoverer());
    // After a successful pairing the factory's discovery is narrowed to the one device just
    // paired.
    EXPECT_EQ(factory->discovererDeviceUUIDs(), std::optional<std::vector<UUID>>(std::vector<UUID>{kPhoneID}));
    run([&] { pair->resetWithMachine(nullptr); });
  }
}

// --- watchdog after Bluetooth pairing and the puppet events

TEST_F(CoordinatorFlowTest, AWatchdogAfterBluetoothPairingNamesWhatNeverArrived) {
  // `accountAndDevice` says whether that event arrives before the watchdog fires. The error names
  // the first thing still missing: 13 when it never came, 14 when it came but the initial
  // properties did not.
  struct Case {
    const char* name;
    bool accountAndDevice;
    int64_t error;
  };
  for (const auto& c : {Case{"no account and device", false, 13}, Case{"no initial properties", true, 14}}) {
    SCOPED_TRACE(c.name);
    auto fresh = std::make_shared<FakeStateMachine>();
    machine = fresh;
    size_t recoveries = daemon->count("startRecovery");
    run([&] {
      pair->resetWithMachine(fresh);
      pair->discoverAndPairWithAdvertisedName_andOOBKey(kName, platform::Data{7, 7, 7});
    });
    EXPECT_EQ(pair->pairingMode(), VKPairingModeCompanionOOB);
    EXPECT_EQ(daemon->lastOOBKey(), std::optional<platform::Data>(platform::Data{7, 7, 7}));
    // The times add up from the first request: 50 s, then 39 s more to reach 89 s with the attempt
    // still alive, then 2 s more to reach 91 s with the error set. Neither the repeated request at
    // 50 s nor the Bluetooth pairing restarts the watchdog; a restart at 50 s would leave it
    // running well past 91 s.
    env.advance(50);
    run([&] { pair->discoverAndPairWithAdvertisedName_andOOBKey(kName, platform::Data{7, 7, 7}); });  // keeps the first
    run([&] {
      pair->bluetoothPaired(kPhoneID);
      if (c.accountAndDevice) pair->accountAndDeviceReady();
    });
    env.advance(39);
    EXPECT_EQ(pair->pairingMode(), VKPairingModeCompanionOOB);
    env.advance(2);
    EXPECT_EQ(pairingErrorCode(), c.error);
    EXPECT_EQ(pair->pairingMode(), VKPairingModeFinish);
    EXPECT_GT(daemon->count("startRecovery"), recoveries);
  }
}

TEST_F(CoordinatorFlowTest, PuppetEventsRecordTheirPairingErrorOnceAndRecover) {
  // An `error` of -1 marks an event that the coordinator ignores: no error is recorded and the
  // mode stays as it was.
  struct Case {
    const char* event;
    int64_t error;
  };
  for (const auto& c : {Case{"initialPropertiesSendFailure", 22}, Case{"diskFull", 27}, Case{"QLNAbortPairing", 29},
                        Case{"somethingElse", -1}}) {
    SCOPED_TRACE(c.event);
    auto fresh = std::make_shared<FakeStateMachine>();
    machine = fresh;
    run([&] { pair->resetWithMachine(fresh); });
    advertiseOnly();
    // Counted after the reset and the advertising, so that the increase checked below comes from
    // the event alone.
    size_t recoveries = daemon->count("startRecovery");
    run([&] { pair->stateMachine_didReceiveEvent(fresh, c.event); });
    EXPECT_EQ(pairingErrorCode(), c.error);
    EXPECT_EQ(pair->pairingMode(), c.error < 0 ? VKPairingModeWatchPasscode : VKPairingModeFinish);
    if (c.error > 0) {
      size_t after = daemon->count("startRecovery");
      EXPECT_GT(after, recoveries);
      // A second event after the attempt has failed must change nothing. After
      // "initialPropertiesSendFailure", for example, the code stays 22 and does not become the 27
      // of "diskFull", and recovery is not started again.
      run([&] { pair->stateMachine_didReceiveEvent(fresh, "diskFull"); });
      EXPECT_EQ(pairingErrorCode(), c.error);
      EXPECT_EQ(daemon->count("startRecovery"), after);
    }
  }
}

}  // namespace
