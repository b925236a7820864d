// Unpair triggering, the daemon's side of a recovery run, and the companion-app dialog, on
// a daemon whose unpair engine is the real one.

#include "daemon/core/tests/daemon_fixture.h"

#include "daemon/foundation/VKOSTransaction.h"
#include "daemon/foundation/VKPreferences.h"
#include "daemon/messaging/VKRemoteObjectClassA.h"
#include "daemon/messaging/VKRemoteObjectClassC.h"
#include "daemon/messaging/VKRemoteObjectClassD.h"
#include "daemon/messaging/VKRemoteObjectCloud.h"
#include "daemon/messaging/tests/endpoint_fixture.h"
#include "daemon/statemachine/VKAccountsManager.h"
#include "daemon/statemachine/VKRecoveryStepDeleteAccounts.h"
#include "daemon/statemachine/VKRecoveryStepObliterate.h"
#include "daemon/statemachine/VKRecoveryStepRemoteUnpair.h"
#include "daemon/statemachine/VKRecoveryStepResetNVRAM.h"
#include "daemon/statemachine/testing/StateMachineTestObjects.h"
#include "framework/veskregistry/VKRegistryFunctions.h"
#include "platform/bundle/bundle.h"
#include "platform/deviceerase/deviceerase.h"
#include "platform/ecomode/ecomode.h"
#include "platform/keybag/sim/simulated_keybag.h"
#include "platform/usernotification/sim/simulated_user_notifications.h"

namespace daemon_test {
namespace {

namespace un = platform::usernotification;

// Fixture for the tests below. A test writes registry records, puts recovery managers on disk,
// makes one of them active and then drives the daemon on its own queue. Results are read from the
// log, the erase simulator, the registry collection and the recovery files. RecoveryBeginTest and
// DialogTest build on the same set-up.
class UnpairTest : public StartUpChainFixture<VKPairingDaemon> {
 protected:
  UnpairTest() {
    daemon_ = VKPairingDaemon::create(daemonFacilities());
    // Swaps the process killer for a recorder, so a recovery run ends no real process and a test
    // can check the names in killed_. The lambda captures the fixture, so the daemon must not
    // outlive it.
    daemon_->setProcessKiller([this](const std::string& name) { killed_.push_back(name); });
    env_.runUntilIdle();
  }
  // A destructor body runs before the members are destroyed, so the daemon is released while
  // erase_ and phone_ still exist.
  ~UnpairTest() override { releaseDaemon(); }

  // The order matters: the records are written, the queued work is drained, and then the daemon's
  // mirror is refreshed from the collection that now holds them.
  void addRecords(const Records& records) {
    writeRecords(*daemon_, records);
    env_.runUntilIdle();
    onDaemon([this] { daemon_->updateMirrorWithCollection(*daemon_->collection()); });
  }
  // Takes a new snapshot of the collection and keeps it in collection_, because the result is a
  // raw pointer into it. The pointer is good only until the next call replaces the snapshot. The
  // result is null when the device has no record, which the nuke tests use to show that a slot is
  // gone.
  const VKDevice* recordOf(const UUID& id) {
    collection_ = daemon_->collection();
    return collection_->objectForKeyedSubscript(id).get();
  }

  // A manager as its recovery file holds it: the given steps, requested or not.
  static VKRecoveryManagerRef managerOnDisk(const std::optional<UUID>& id,
                                            const std::vector<VKRecoveryStepRef>& steps, bool requested = false) {
    auto manager = VKRecoveryManager::getManagerWithStatePath_deviceID_forReasons(
        VKDataFilePaths::pathToVeskRegistryHistoryRecoveryManagerFile(id), id, "test",
        VKStateMachineFacilities::inForce());
    for (const auto& step : steps) manager->addRecoveryStep(step);
    if (requested) manager->setRecoveryRequested(true);
    // Written last, so the file holds the steps and the requested flag. The same object is
    // returned, and a test can hand it to makeActive with memory and disk in agreement.
    manager->writeRecoveryDatabase();
    return manager;
  }
  // Asks for the manager by its state path again, which lets a test check a device that is not
  // active and whose manager object it did not keep.
  static VKRecoveryManagerRef reload(const UUID& id) {
    return VKRecoveryManager::getManagerWithStatePath_deviceID_forReasons(
        VKDataFilePaths::pathToVeskRegistryHistoryRecoveryManagerFile(id), id, "check",
        VKStateMachineFacilities::inForce());
  }
  std::shared_ptr<VKRecoveryStepObliterate> obliterateStep() {
    auto step = VKRecoveryStepObliterate::init(VKStateMachineFacilities::inForce());
    step->setPreserveESimEnabled();  // no telephony wait
    return step;
  }
  // The caller has to keep the returned pointer. The busy test stores it in holds for as long as
  // the elected status should be Pairing, and clears holds to end that state.
  static std::shared_ptr<EPVeskRegistryStatusCodeVote> vote(uint32_t code) {
    return EPVeskRegistryStatusCodeElection::sharedInstance()->newStatusCodeVote(code);
  }

  // Erase requests end up here as recorded options instead of reaching a device; tests count them
  // through obliterations() and read their messages.
  platform::deviceerase::sim::SimulatedDeviceErase erase_;
  std::shared_ptr<platform::mxr::sim::Phone> phone_ = platform::mxr::sim::Phone::create();
  VKRegistryServer::Collection collection_;
};

// An unnamed code is spelled out with its number, so 5 becomes "unexpectedReason5". Codes 2 and 4
// are the ones passed to the unpair calls further down, where their names come back in the log and
// in the erase messages.
TEST(UnpairReasons, KnownCodesHaveNamesAndOthersSayUnexpected) {
  const std::pair<uint64_t, const char*> cases[] = {{0, "unexpectedReason0"}, {2, "other"},
                                                    {3, "unpairTriggerFileMissing"}, {4, "watchRestrictionDZ"},
                                                    {5, "unexpectedReason5"}};
  for (const auto& [code, text] : cases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(VKPairingDaemon::unpairReasonString(code), text);
  }
}

// The check of done sits inside the daemon block, so the completion must have run before the call
// returned. The active manager has an erase step and could be marked, which shows that an empty
// list is not taken to mean every device.
TEST_F(UnpairTest, AnEmptyListCompletesAtOnceAndTouchesNoManager) {
  auto manager = managerOnDisk(kWatchA, {obliterateStep()});
  makeActive(machineIn("paired", kWatchA), manager);
  bool done = false;
  onDaemon([&] {
    daemon_->unpairDeviceIDs_because_withCompletion({}, 2, [&] { done = true; });
    EXPECT_TRUE(done);
  });
  EXPECT_FALSE(manager->isRecoveryRequested());
  EXPECT_FALSE(logs_.contains("Recovering because reason"));
}

// Three devices separate the outcomes: A is paired and active, so its manager is checked in
// memory; B is paired but inactive, so its mark must have reached its file; C is unpaired and must
// stay unmarked although it has a recovery file too.
TEST_F(UnpairTest, UnpairingEverythingMarksEachPairedDeviceWithItsReasonAndEnablesItsErase) {
  addRecords({{kWatchA, record(true, true)}, {kWatchB, record(true)}, {kWatchC, record(false)}});
  auto active = managerOnDisk(kWatchA, {obliterateStep()});
  makeActive(machineIn("paired", kWatchA), active);
  managerOnDisk(kWatchB, {obliterateStep()});
  managerOnDisk(kWatchC, {obliterateStep()});
  bool done = false;
  onDaemon([&] {
    // A running switch makes the daemon busy, so the call marks the managers and stops there.
    // Without the hold the recoveries could run and remove the very slots whose marks are checked
    // below.
    hook().switchingTransaction() = VKOSTransaction::transactionWithName("switching");  // hold the run back
    daemon_->unpairEverythingBecause_withBlock(4, [&] { done = true; });
  });
  EXPECT_TRUE(logs_.contains("Recovering because reason 'watchRestrictionDZ'"));
  EXPECT_TRUE(active->isRecoveryRequested());
  auto other = reload(kWatchB);
  EXPECT_TRUE(other->isRecoveryRequested());
  // The step comes from B's reloaded manager, not from the object the test created. The test never
  // enabled the erase, so finding it enabled shows that the daemon set it while marking the
  // device.
  auto erase = std::dynamic_pointer_cast<VKRecoveryStepObliterate>(other->objectForKeyedSubscript("VKRecoveryStepObliterate"));
  ASSERT_TRUE(erase);
  EXPECT_TRUE(erase->isObliterationEnabled());
  // The message is the name of the reason followed by a slash: reason 4 gives "watchRestrictionDZ"
  // and so "watchRestrictionDZ/".
  EXPECT_EQ(erase->_obliterationMessage(), "watchRestrictionDZ/");
  EXPECT_FALSE(reload(kWatchC)->isRecoveryRequested());
  EXPECT_FALSE(done);  // waits while the daemon is busy
  onDaemon([&] { hook().switchingTransaction() = nullptr; });
}

// The need question counts requested managers and paired or archived records without an
// erase step; store mode counts nothing.
TEST_F(UnpairTest, TheNeedQuestionCountsPairedOrArchivedRecordsWithoutAnEraseStep) {
  struct Case {
    const char* name;
    VKDevice::Properties record;
    bool withFile;
    bool requested;
    bool store;
    bool need;
  } cases[] = {
      {"paired, file missing", record(true), false, false, false, true},
      {"archived, file missing", record(false, false, true), false, false, false, true},
      {"unpaired, file missing", record(false), false, false, false, false},
      {"paired with an erase step", record(true), true, false, false, false},
      {"unpaired but requested", record(false), true, true, false, true},
      {"store mode", record(true), false, false, true, false},
  };
  // The cases share kWatchB, so each one first removes the file left by the one before, writes a
  // new one if it wants one, and sets store mode either way. Otherwise "unpaired, file missing"
  // and the later cases would depend on their order.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::files::removeFile(VKDataFilePaths::pathToVeskRegistryHistoryRecoveryManagerFile(kWatchB));
    if (c.withFile) managerOnDisk(kWatchB, {obliterateStep()}, c.requested);
    setStoreMode(c.store);
    addRecords({{kWatchB, c.record}});
    // An optional tells "no answer yet" from the answer false, so a callback that never runs fails
    // the ASSERT below.
    std::optional<bool> need;
    onDaemon([&] {
      // A false answer leaves this flag true, and the question then stops looking. The third and
      // fourth cases both answer false, so without this reset the fifth, "unpaired but requested",
      // would get false where true is expected.
      hook().nothingNeedsToBeUnpaired() = false;
      daemon_->getNeedToUnpairADeviceWithCompletion([&](bool answer) { need = answer; });
    });
    ASSERT_TRUE(need);
    EXPECT_EQ(*need, c.need);
    EXPECT_EQ(daemon_->nothingNeedsToBeUnpaired(), !c.need);
  }
  // Once nothing was found the question answers NO without looking.
  platform::files::removeFile(VKDataFilePaths::pathToVeskRegistryHistoryRecoveryManagerFile(kWatchB));
  setStoreMode(false);
  addRecords({{kWatchB, record(true)}});
  std::optional<bool> need;
  // The record is paired, its file is missing and store mode is off, which is the first case of
  // the table and was answered true there. The flag left true by the last case now decides alone,
  // and writing new records has not cleared it.
  onDaemon([&] { daemon_->getNeedToUnpairADeviceWithCompletion([&](bool answer) { need = answer; }); });
  EXPECT_EQ(need, std::optional<bool>(false));
}

// Each case makes the daemon busy in a different way and then follows one completion through two
// passes. The busy pass returns true and keeps the completion; a later pass with nothing to do
// returns false and runs it.
TEST_F(UnpairTest, ABusyDaemonDefersTheUnpairAndKeepsTheCompletionWaiting) {
  addRecords({{kWatchA, record(true, true)}});
  makeActive(machineIn("paired", kWatchA), managerOnDisk(kWatchA, {obliterateStep()}));
  struct Case {
    const char* name;
    std::function<void(std::vector<std::shared_ptr<void>>&)> makeBusy;
  } cases[] = {
      {"a client holds an assertion",
       [](auto&) {
         // Active-device assertions are taken and released on the main queue, so the daemon block
         // hops there synchronously and the assertion is in place before the unpair call that
         // follows.
         VKQueue::mainQueue()->dispatchSync([] {
           VKActiveDeviceAssertionManager::sharedInstance()->takeAssertionForPairingID_requestorPID_processName(
               kWatchA, 77, "client");
         });
       }},
      {"the elected status is Pairing",
       [](auto& holds) { holds.push_back(vote(VKPairedDeviceRegistryStatusCodePairing)); }},
      {"a switch runs",
       [this](auto&) { hook().switchingTransaction() = VKOSTransaction::transactionWithName("switching"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<void>> holds;
    bool busy = false;
    int completions = 0;
    onDaemon([&] {
      c.makeBusy(holds);
      busy = daemon_->unpairIfNeededWithBlock([&] { ++completions; });
    });
    EXPECT_TRUE(busy);
    EXPECT_EQ(completions, 0);
    EXPECT_TRUE(logs_.contains("unpairIfNeededWithBlock: returning that it is busy"));
    // The waiting completion runs with the first pass that finds nothing to do.
    onDaemon([&] {
      // The three kinds of hold are dropped whichever case is running, so nothing carries over
      // into the next one.
      holds.clear();
      hook().switchingTransaction() = nullptr;
      VKQueue::mainQueue()->dispatchSync(
          [] { VKActiveDeviceAssertionManager::sharedInstance()->releaseAllAssertions(); });
    });
    onDaemon([&] {
      // Setting the flag gives this pass nothing to do. It is called without a completion of its
      // own, so the count going from 0 to 1 can only come from the one kept by the busy pass.
      hook().nothingNeedsToBeUnpaired() = true;
      EXPECT_FALSE(daemon_->unpairIfNeededWithBlock(nullptr));
    });
    EXPECT_EQ(completions, 1);
  }
  EXPECT_FALSE(logs_.contains("hunting"));
  EXPECT_TRUE(erase_.obliterations().empty());
}

// The fallback scan erases only for a record the need question counts whose recovery file
// was read and holds no erase step; an unreadable file is left for an explicit unpair.
TEST_F(UnpairTest, TheFallbackScanErasesOnlyForAReadableRecoveryWithoutAnEraseStep) {
  // A has a readable file without an erase step but is not paired, and B is in the same position.
  // C is paired and has no recovery file yet, so it is the one device the need question counts.
  addRecords({{kWatchA, record(false, true)}, {kWatchB, record(false)}, {kWatchC, record(true)}});
  makeActive(machineIn("unpaired", kWatchA), managerOnDisk(kWatchA, {}));
  managerOnDisk(kWatchB, {VKRecoveryStepResetNVRAM::create()});  // unpaired: not counted
  // The flag is cleared before each pass, as a pass that found nothing would otherwise keep the
  // next one from looking at the records at all.
  auto scan = [&] {
    onDaemon([&] {
      hook().nothingNeedsToBeUnpaired() = false;
      EXPECT_FALSE(daemon_->unpairIfNeededWithBlock(nullptr));
    });
  };
  scan();
  EXPECT_TRUE(erase_.obliterations().empty());
  EXPECT_TRUE(logs_.contains("leaving " + kWatchC.string() + " for an explicit unpair: the recovery file cannot be read"));
  EXPECT_EQ(EPVeskRegistryStatusCodeElection::sharedInstance()->statusCode(), VKPairedDeviceRegistryStatusCodeInvalid);

  // C's file now exists and holds a step, though not an erase step. Nothing else changed since the
  // first pass, so the single erase and the Unpairing status below come from this file having
  // become readable.
  managerOnDisk(kWatchC, {VKRecoveryStepResetNVRAM::create()});
  scan();
  ASSERT_EQ(erasedMessages(erase_).size(), 1u);
  EXPECT_EQ(erasedMessages(erase_)[0], "failPasscode/NoRecoveryFailsafe");
  EXPECT_EQ(EPVeskRegistryStatusCodeElection::sharedInstance()->statusCode(), VKPairedDeviceRegistryStatusCodeUnpairing);
}

// A requested device that is not the active one is switched to (forced, type 5) under an
// assertion and recovered there; the active one is left alone.
TEST_F(UnpairTest, ARequestedInactiveDeviceIsSwitchedToAndTheActiveOneIsNotRecovered) {
  addRecords({{kWatchA, record(true, true)}, {kWatchB, record(true)}});
  auto active = managerOnDisk(kWatchA, {obliterateStep()});
  makeActive(machineIn("paired", kWatchA), active);
  managerOnDisk(kWatchB, {obliterateStep()}, true);
  // Gives B a state machine file, without which the switch could not load its slot. The next test
  // leaves this line out and gets the clean-up instead of a recovery.
  ASSERT_TRUE(VKDataFileHelpers::archiveStateMachine_withStateMachine(kWatchB, machineIn("paired", kWatchB)));
  onDaemon([&] { EXPECT_FALSE(daemon_->unpairIfNeededWithBlock(nullptr)); });
  // Moves the simulated clock by the erase step's own timeout, giving B's recovery that long to
  // end before the checks on its slot and record.
  env_.advance(VKRecoveryStepObliterate::kTimeoutSeconds);
  EXPECT_TRUE(logs_.contains("Unpairing device " + kWatchB.string()));
  EXPECT_TRUE(logs_.contains("Switching active device to: " + kWatchB.string() + " forceVKSwitch=YES"));
  // A is checked twice, on the live manager and through its state path, because a mark in either
  // place could later unpair a device nobody asked to unpair.
  EXPECT_FALSE(active->isRecoveryRequested());
  EXPECT_FALSE(reload(kWatchA)->isRecoveryRequested());
  // B's own recovery ran to its end: the slot is nuked; A stays.
  EXPECT_FALSE(logs_.contains("it did not become active"));
  EXPECT_TRUE(logs_.contains("Nuking device " + kWatchB.string()));
  EXPECT_FALSE(recordOf(kWatchB));
  EXPECT_TRUE(recordOf(kWatchA));
}

// Until a switch makes the device active its recovery does not run: a device whose slot
// cannot be loaded is cleaned up by the switch, and nothing is held afterwards.
TEST_F(UnpairTest, ARequestedDeviceWithoutASlotIsCleanedUpByTheSwitchAndNothingIsHeld) {
  addRecords({{kWatchA, record(true, true)}, {kWatchB, record(true)}});
  auto active = managerOnDisk(kWatchA, {obliterateStep()});
  makeActive(machineIn("paired", kWatchA), active);
  managerOnDisk(kWatchB, {obliterateStep()}, true);
  // Unlike the test before, B has no archived state machine, so the switch fails to activate it.
  // No clock advance is needed here: no recovery runs, and the clean-up is done by the time the
  // block and its follow-up work have finished.
  onDaemon([&] { EXPECT_FALSE(daemon_->unpairIfNeededWithBlock(nullptr)); });
  EXPECT_TRUE(logs_.contains("Switching active device to: " + kWatchB.string() + " forceVKSwitch=YES"));
  EXPECT_TRUE(logs_.contains("it did not become active"));
  EXPECT_FALSE(active->isRecoveryRequested());
  EXPECT_FALSE(recordOf(kWatchB));
  EXPECT_FALSE(platform::files::fileExists(VKDataFilePaths::pathToVeskRegistryHistoryRecoveryManagerFile(kWatchB)));
  // A failed switch must still give back the assertion and the status vote taken for it. If either
  // stayed, the daemon would go on looking busy or unpairing with no device left to unpair.
  EXPECT_FALSE(daemon_->unpairAssertion());
  EXPECT_FALSE(daemon_->recoveryStatusCodeVote());
  EXPECT_TRUE(daemon_->nothingNeedsToBeUnpaired());
  EXPECT_TRUE(erase_.obliterations().empty());
}

// Without a device ID there is no slot to switch to and no record to delete, so the recovery runs
// where it is. The completion is called within this one request, whereas unpairing a real device
// keeps it until a later pass.
TEST_F(UnpairTest, ARequestedManagerWithoutADeviceRecoversAtOnceAndReleasesTheWaitingCompletions) {
  auto manager = managerOnDisk(std::nullopt, {std::make_shared<UndoStep>()}, true);
  makeActive(machineIn("unpaired", std::nullopt), manager);
  int completions = 0;
  onDaemon([&] { EXPECT_FALSE(daemon_->unpairIfNeededWithBlock([&] { ++completions; })); });
  EXPECT_EQ(completions, 1);
  EXPECT_TRUE(logs_.contains("recoveryManagerDidEndRecovery no deviceID in recovery manager so not deleting anything"));
  EXPECT_FALSE(daemon_->recoveryStatusCodeVote());
}

// Unpairing the active device of two: the will-unpair road through the real recovery run,
// the registry written, the endpoints dropped, the slot emptied, everything released.
TEST_F(UnpairTest, UnpairingTheActiveDeviceRunsItsRecoveryAndNukesTheSlot) {
  addRecords({{kWatchA, record(true, true)}, {kWatchB, record(true)}});
  // The trigger file exists from the start, so finding it at the end shows that it was kept and
  // not merely absent all along.
  onDaemon([&] { daemon_->createUnpairTriggerFile(true); });
  auto manager = managerOnDisk(kWatchA, {std::make_shared<UndoStep>(), obliterateStep()});
  makeActive(machineIn("paired", kWatchA), manager);
  // Puts A's state machine file on disk, so that the check for its absence after the nuke has
  // something to prove.
  ASSERT_TRUE(VKDataFileHelpers::archiveStateMachine_withStateMachine(kWatchA, machineIn("paired", kWatchA)));

  auto queue = VKQueue::registryDaemonQueue()->queue();
  const auto phoneDevice = phone_->addDevice(endpoint_testing::phoneFacts());
  auto classD = VKRemoteObjectClassD::initWithDelegate_andQueue(nullptr, queue);
  std::vector<VKRemoteObjectRef> endpoints{VKRemoteObjectCloud::initWithDelegate_andQueue(nullptr, queue),
                                           VKRemoteObjectClassA::initWithDelegate_andQueue(nullptr, queue),
                                           VKRemoteObjectClassC::initWithDelegate_andQueue(nullptr, queue), classD};
  // The vector holds the endpoints by their base type, so each is cast back for its typed slot in
  // the daemon. The test keeps its own references, which lets it query them after the daemon has
  // dropped them and rules out a new endpoint reusing an old address in the comparisons below.
  onDaemon([&] {
    hook().mxrServiceCloud() = std::dynamic_pointer_cast<VKRemoteObjectCloud>(endpoints[0]);
    hook().mxrServiceClassA() = std::dynamic_pointer_cast<VKRemoteObjectClassA>(endpoints[1]);
    hook().mxrServiceClassC() = std::dynamic_pointer_cast<VKRemoteObjectClassC>(endpoints[2]);
    hook().mxrService() = classD;
  });
  for (const auto& endpoint : endpoints) endpoint->setDisconnected(false);
  env_.runUntilIdle();
  phone_->setLinkUp(false);  // the send stays pending
  env_.runUntilIdle();
  platform::ErrorRef sendError;
  // With the link down the request can neither arrive nor fail, so no error is expected yet. The
  // callback writes to sendError, and an error appearing there later is therefore caused by the
  // teardown.
  classD->sendRequest_type_toMXRBTUUID_didSend(VKProtobufMessage(platform::dataFromString("q"), "Test"), 3,
                                               phoneDevice,
                                               [&](const platform::ErrorRef& error) { sendError = error; });
  env_.runUntilIdle();
  ASSERT_FALSE(sendError) << sendError->description();

  bool done = false;
  // Reason 2 is "other", which should show up twice: in the log line and as the first part of the
  // erase message, "other/VeskRegistry recovery".
  onDaemon([&] { daemon_->unpairDeviceIDs_because_withCompletion({kWatchA}, 2, [&] { done = true; }); });
  env_.advance(VKRecoveryStepObliterate::kTimeoutSeconds);

  EXPECT_TRUE(logs_.contains("Recovering because reason 'other'"));
  EXPECT_EQ(killed_, std::vector<std::string>{VKAccountsManager::kAccountsDaemonProcessName});
  EXPECT_EQ(erasedMessages(erase_), std::vector<std::string>{"other/VeskRegistry recovery"});
  for (const auto& endpoint : endpoints) EXPECT_EQ(endpoint->service(), nullptr);
  // The emptied slot's fresh machine makes endpoints of its own; the old ones are gone.
  onDaemon([&] {
    EXPECT_NE(daemon_->mxrService(), classD);
    EXPECT_NE(std::static_pointer_cast<VKRemoteObject>(daemon_->mxrServiceClassA()), endpoints[1]);
    EXPECT_NE(std::static_pointer_cast<VKRemoteObject>(daemon_->mxrServiceClassC()), endpoints[2]);
    EXPECT_NE(std::static_pointer_cast<VKRemoteObject>(daemon_->mxrServiceCloud()), endpoints[0]);
  });
  ASSERT_TRUE(sendError);
  // Dropping the endpoint fails the send that was still waiting, so its sender hears about it
  // instead of waiting for a reply that cannot come.
  EXPECT_TRUE(sendError->is("com.orvix.veskregistryd", 567));
  // Another device stays paired, so the trigger file stays.
  EXPECT_TRUE(logs_.contains("Not going to delete the unpair trigger file."));
  EXPECT_TRUE(platform::files::fileExists(VKPairingDaemon::unpairTriggerFilePath()));
  // The completion waits for the next pass that finds nothing to do.
  EXPECT_FALSE(done);
  onDaemon([&] { EXPECT_FALSE(daemon_->unpairIfNeededWithBlock(nullptr)); });
  EXPECT_TRUE(done);
  // The slot is gone with its files and its record; a fresh one follows.
  EXPECT_TRUE(logs_.contains("Nuking device " + kWatchA.string()));
  EXPECT_FALSE(recordOf(kWatchA));
  EXPECT_TRUE(recordOf(kWatchB));
  EXPECT_FALSE(platform::files::fileExists(VKDataFilePaths::pathToVeskRegistryHistoryRecoveryManagerFile(kWatchA)));
  EXPECT_FALSE(platform::files::fileExists(VKDataFilePaths::pathToVeskRegistryHistoryActiveStateMachineFile(kWatchA)));
  ASSERT_TRUE(daemon_->activeRecoveryManager());
  // A new manager takes the place of the old one. The test still holds the old object, so the two
  // addresses cannot be equal by chance.
  EXPECT_NE(daemon_->activeRecoveryManager(), manager);
  EXPECT_FALSE(daemon_->unpairAssertion());
  EXPECT_FALSE(daemon_->recoveryStatusCodeVote());
  EXPECT_NE(EPVeskRegistryStatusCodeElection::sharedInstance()->statusCode(), VKPairedDeviceRegistryStatusCodeUnpairing);
  VKQueue::mainQueue()->dispatchSync([] { EXPECT_FALSE(VKActiveDeviceAssertionManager::sharedInstance()->hasActiveAssertion()); });
}

// The begin callback on its own: the teardown, the registry write of a failed pairing and
// the passcode fail-safe.
class RecoveryBeginTest : public UnpairTest {
 protected:
  // The flag and the queue's suspension are changed together, because the flag records whether the
  // daemon holds the queue. A later begin can then suspend it once, and the destructor gives back
  // exactly that one hold.
  RecoveryBeginTest() {
    // Start from a daemon that holds no delayed pairing requests.
    onDaemon([this] {
      hook().delayPairingRequestQueueSuspended() = false;
      VKQueue::delayPairingRequestQueue()->resume();
    });
  }
  // Calls the callback directly, without starting a recovery run. The slot is therefore not nuked
  // afterwards, and tests can still read the record the callback wrote.
  void begin(VKRecoveryManager& manager) {
    onDaemon([&] { daemon_->recoveryManagerDidBeginRecovery(manager); });
  }
};

TEST_F(RecoveryBeginTest, AFailedPairingWithAPasscodeSetErasesAtOnceAndTellsThePhoneWhy) {
  // The simulated key bag has to exist before shared() is taken. The daemon was created earlier,
  // in the fixture's constructor, so its facility is replaced by hand on the next line.
  platform::keybag::sim::SimulatedKeyBag keyBag(true);  // locked states: a passcode is set
  hook().coreFacilities().keyBag = platform::keybag::KeyBag::shared();
  addRecords({{kWatchA, record(false, true)}});
  onDaemon([&] { daemon_->createUnpairTriggerFile(true); });
  auto remoteUnpair = VKRecoveryStepRemoteUnpair::init();
  // The manager has no erase step, so there is nothing to carry the fail-safe flags and the erase
  // has to be issued directly. The next test covers the other branch.
  auto manager = managerOnDisk(kWatchA, {remoteUnpair});
  auto machine = machineIn("configure", kWatchA);
  // Error 7 is followed from here to two places: the remote unpair step, which tells the phone,
  // and the last pairing error in the device's record.
  machine->state()->setPairingError(vkGetPairingError(7));
  makeActive(machine, manager);

  begin(*manager);
  // The second begin shows what repeats and what does not. The passcode check, the attempt counter
  // and the process kill each happen twice, while the pairing request queue is suspended a single
  // time.
  begin(*manager);

  EXPECT_EQ(logs_.count("Passcode is set, setting obliterate flag"), 2u);
  ASSERT_FALSE(erasedMessages(erase_).empty());
  EXPECT_EQ(erasedMessages(erase_)[0], "failPasscode/NoRecoveryFailsafe");
  EXPECT_EQ(remoteUnpair->pairingErrorCode(), 7u);
  EXPECT_FALSE(daemon_->isPairedWhenUnpairing());
  EXPECT_TRUE(machine->invalidated());
  const auto* device = recordOf(kWatchA);
  ASSERT_TRUE(device);
  EXPECT_FALSE(device->isPaired());
  const auto* lastError = device->valueForProperty(_VKDevicePropertyLastPairingError);
  ASSERT_TRUE(lastError);
  EXPECT_EQ(lastError->asError()->code(), 7);
  EXPECT_EQ(daemon_->pairingAttemptCounter(), 2u);
  // No other device: the trigger file's directory goes.
  EXPECT_TRUE(logs_.contains("Going to delete the unpair trigger file!"));
  EXPECT_FALSE(platform::files::isDirectory(VKPairingDaemon::unpairTriggerFileDirectory()));
  // Held once for two begins: the daemon's one resume on destruction frees it.
  EXPECT_TRUE(VKQueue::delayPairingRequestQueue()->queue()->isSuspended());
  EXPECT_EQ(killed_.size(), 2u);
  // The daemon is destroyed in mid-test so that the resume done by its destructor can be seen. A
  // new one is created afterwards to leave the fixture with a daemon to release.
  daemon_.reset();
  env_.runUntilIdle();
  EXPECT_FALSE(VKQueue::delayPairingRequestQueue()->queue()->isSuspended());
  daemon_ = VKPairingDaemon::create(daemonFacilities());
  env_.runUntilIdle();
}

TEST_F(RecoveryBeginTest, AnExistingEraseStepOnlyGetsTheFailSafeFlags) {
  platform::keybag::sim::SimulatedKeyBag keyBag(true);
  hook().coreFacilities().keyBag = platform::keybag::KeyBag::shared();
  addRecords({{kWatchA, record(false, true)}});
  // Made without the obliterateStep() helper, which would already set the eSIM flag. Here the flag
  // can only have been set by the callback.
  auto erase = VKRecoveryStepObliterate::init(VKStateMachineFacilities::inForce());
  auto manager = managerOnDisk(kWatchA, {erase});
  auto machine = machineIn("configure", kWatchA);
  machine->state()->setPairingError(vkGetPairingError(7));
  makeActive(machine, manager);
  begin(*manager);
  EXPECT_TRUE(erase_.obliterations().empty());
  EXPECT_TRUE(erase->isObliterationEnabled());
  EXPECT_TRUE(erase->isPreserveESimEnabled());
  // Each mark adds its own part and a slash: "failPasscode/" for the passcode and "pairFail/" for
  // the failed pairing. They wait in the step for the erase, and no erase happens in this test
  // because the step itself is never run.
  EXPECT_EQ(erase->_obliterationMessage(), "failPasscode/pairFail/");
}

// The counterpart of the failed pairing: A was paired, so its record turns unpaired but gets no
// last error, and the attempt counter stays at 0. B is neither paired nor active, yet being
// archived is enough to keep the trigger file.
TEST_F(RecoveryBeginTest, APairedDeviceIsWrittenUnpairedWithoutAnErrorOrAnAttempt) {
  addRecords({{kWatchA, record(true, true)}, {kWatchB, record(false, false, true)}});
  onDaemon([&] { daemon_->createUnpairTriggerFile(true); });
  auto manager = managerOnDisk(kWatchA, {obliterateStep()});
  makeActive(machineIn("paired", kWatchA), manager);
  begin(*manager);
  EXPECT_TRUE(daemon_->isPairedWhenUnpairing());
  EXPECT_FALSE(recordOf(kWatchA)->isPaired());
  EXPECT_FALSE(recordOf(kWatchA)->valueForProperty(_VKDevicePropertyLastPairingError));
  EXPECT_EQ(daemon_->pairingAttemptCounter(), 0u);
  EXPECT_TRUE(erase_.obliterations().empty());
  // An archived device remains: the trigger file stays.
  EXPECT_TRUE(platform::files::fileExists(VKPairingDaemon::unpairTriggerFilePath()));
}

TEST_F(UnpairTest, StartRecoveryOnAnArchivedDeviceLightensItBeforeMarkingIt) {
  addRecords({{kWatchA, record(false, true, true)}});
  auto manager = managerOnDisk(kWatchA, {VKRecoveryStepDeleteAccounts::create(), VKRecoveryStepResetNVRAM::create(),
                                         obliterateStep()});
  makeActive(machineIn("paired", kWatchA), manager);
  onDaemon([&] {
    // Keeps the daemon busy so that the manager can be inspected after marking. Of the three steps
    // the account deletion is removed, and the other two keep their order.
    hook().switchingTransaction() = VKOSTransaction::transactionWithName("switching");  // hold the run back
    daemon_->startRecovery();
  });
  EXPECT_TRUE(logs_.contains("Lightening unpair for " + kWatchA.string() + " because archived"));
  EXPECT_TRUE(manager->isRecoveryRequested());
  std::vector<std::string> kept;
  for (const auto& step : manager->recoverySteps()) kept.push_back(step->className());
  EXPECT_EQ(kept, (std::vector<std::string>{"VKRecoveryStepResetNVRAM", "VKRecoveryStepObliterate"}));
  auto erase = std::dynamic_pointer_cast<VKRecoveryStepObliterate>(manager->objectForKeyedSubscript("VKRecoveryStepObliterate"));
  EXPECT_EQ(erase->_obliterationMessage(), "stateMachineCalledStartRecoveryAPI/");
}

// The files and the archived machine are written before store mode is switched on. The completion
// still runs, and both files survive, although the same two files are removed when a device is
// nuked outside store mode.
TEST_F(UnpairTest, NukeInStoreModeKeepsTheSlotFiles) {
  addRecords({{kWatchA, record(true, true)}});
  managerOnDisk(kWatchA, {obliterateStep()});
  ASSERT_TRUE(VKDataFileHelpers::archiveStateMachine_withStateMachine(kWatchA, machineIn("paired", kWatchA)));
  setStoreMode(true);
  bool done = false;
  onDaemon([&] { daemon_->nuke_completion(kWatchA, [&] { done = true; }); });
  EXPECT_TRUE(done);
  EXPECT_TRUE(platform::files::fileExists(VKDataFilePaths::pathToVeskRegistryHistoryRecoveryManagerFile(kWatchA)));
  EXPECT_TRUE(platform::files::fileExists(VKDataFilePaths::pathToVeskRegistryHistoryActiveStateMachineFile(kWatchA)));
}

// Store bail-out: the erase waits for the eco-mode settings at most ten seconds, without
// holding the queue, and reaches only the simulated facility.
TEST_F(UnpairTest, TheDirectEraseWaitsForTheEcoModeShellAtMostTenSeconds) {
  // A shell that never answers leaves the time limit as the one way for the erase to go ahead.
  platform::ecomode::sim::SimulatedEcoModeShell shell;
  shell.setAnswers(false);
  onDaemon([&] { daemon_->obliterateDevice_shouldBrick_shouldPreserveESim("VeskRegistry bailing from store", true, true); });
  bool queueFree = false;
  // This second block can run only if the erase call has returned and left the queue free. Nothing
  // has been erased at that point, so the wait must be going on without blocking.
  onDaemon([&] { queueFree = true; });
  EXPECT_TRUE(queueFree);
  EXPECT_TRUE(erase_.obliterations().empty());
  env_.advance(VKPairingDaemon::kEcoModeEraseWaitSeconds);
  ASSERT_EQ(erase_.obliterations().size(), 1u);
  const auto options = erase_.obliterations()[0];
  EXPECT_EQ(options.at(Value("ObliterationType")), Value("ObliterationTypeWipeAndBrick"));
  // The two flags of the call show up separately: the brick flag selects the wipe-and-brick type,
  // and the eSIM flag puts "keepESim/" in front of the message.
  EXPECT_EQ(erasedMessages(erase_)[0], "keepESim/VeskRegistry bailing from store");
  EXPECT_EQ(shell.requests(), (std::vector<std::string>{"create", "eraseSettings"}));
  EXPECT_TRUE(logs_.contains("Exiting"));
}

TEST_F(UnpairTest, AStaleArchivedDeviceIsMarkedAndOneJustInsideTheWindowIsKept) {
  const auto now = platform::Date::now();
  auto archivedSince = [](const platform::Date& date) {
    auto properties = record(false, false, true);
    properties.emplace(VKDevicePropertyLastInactiveDate, Value(date));
    return properties;
  };
  // The window is 691200 seconds, or 8 days of 86400. A sits exactly on it and is kept, while B is
  // one second older and is marked, so the limit itself still counts as inside. Both dates derive
  // from a single now, which keeps them one second apart.
  addRecords({{kWatchA, archivedSince(now.dateByAddingTimeInterval(-691200))},
              {kWatchB, archivedSince(now.dateByAddingTimeInterval(-691201))}});
  managerOnDisk(kWatchA, {obliterateStep()});
  managerOnDisk(kWatchB, {obliterateStep()});
  onDaemon([&] { daemon_->flagForUnpairStaleArchivedDevicesAndUnpairedDevices(); });
  EXPECT_FALSE(reload(kWatchA)->isRecoveryRequested());
  EXPECT_TRUE(reload(kWatchB)->isRecoveryRequested());
  EXPECT_FALSE(daemon_->nothingNeedsToBeUnpaired());
}

// The companion-app dialog over the registry's strings and a simulated screen.
class DialogTest : public UnpairTest {
 protected:
  // Writes a small strings bundle in which each text is "text of" plus its key, so an expected
  // header can be told from its key alone. The DZUNPAIRED entries have a header and a message but
  // no button text, and a dialog lacking a text is not shown.
  DialogTest() {
    auto path = temp_.file("strings.bundle");
    std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>";
    for (const char* key : {"UNPAIRED_ALERT_HEADER", "UNPAIRED_ALERT_MESSAGE", "UNPAIRED_ALERT_RUN_VARLO_BUTTON",
                            "UNPAIRED_ALERT_CANCEL_BUTTON", "VARLO_UNPAIRED_ALERT_HEADER",
                            "VARLO_UNPAIRED_ALERT_MESSAGE", "VARLO_UNPAIRED_ALERT_BUTTON",
                            "DZUNPAIRED_ALERT_HEADER", "DZUNPAIRED_ALERT_MESSAGE"})
      xml += std::string("<key>") + key + "</key><string>text of " + key + "</string>";
    xml += "</dict></plist>";
    platform::files::createDirectories(path + "/en.lproj");
    platform::files::writeFileAtomically(path + "/en.lproj/Localizable.strings", platform::Data(xml.begin(), xml.end()));
    platform::Bundle::registerBundle(VKPairingDaemon::kStringsBundleIdentifier,
                                     platform::Bundle::bundleWithPath(path, VKPairingDaemon::kStringsBundleIdentifier));
    // The daemon was created by the base constructor, before screen_ existed, so it has to be
    // pointed at the simulated screen here.
    hook().coreFacilities().userNotifications = un::UserNotificationCenter::shared();
  }
  // Undoes the bundle registration, so the made-up strings do not leak into later tests.
  ~DialogTest() override { platform::bundle::testing::reset(); }

  void show(uint32_t number) {
    onDaemon([&] { daemon_->displayRunVarloDialog(number); });
  }
  // Matches from the start of the held name up to and including the dot. With the dot,
  // "runVarloDialog.1" cannot also match a name beginning with "runVarloDialog.10".
  static size_t transactions(const std::string& name) {
    size_t count = 0;
    for (const auto& held : VKOSTransactionLogger::sharedInstance()->outstandingTransactionNames())
      if (held.rfind(name + ".", 0) == 0) ++count;  // names carry a unique suffix
    return count;
  }
  un::sim::SimulatedUserNotificationCenter screen_;
};

TEST_F(DialogTest, EachNumberShowsItsTextsAndButtons) {
  struct Case {
    uint32_t number;
    const char* header;
    bool twoButtons;
  } cases[] = {{1, "text of UNPAIRED_ALERT_HEADER", true},
               {5, "text of UNPAIRED_ALERT_HEADER", true},
               {3, "text of VARLO_UNPAIRED_ALERT_HEADER", false},
               {4, "Pairing Failed (internal alert)", false}};
  // The dialogs are shown one after another without being dismissed, so finding one alert each
  // time also shows that a new dialog replaces the old one. Numbers 1 and 5 share their texts,
  // which the comparison of the first two created alerts confirms.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    show(c.number);
    ASSERT_EQ(screen_.showing().size(), 1u);
    const auto alert = screen_.showing()[0];
    EXPECT_EQ(alert->contents().header, c.header);
    EXPECT_EQ(alert->contents().alternateButtonTitle.has_value(), c.twoButtons);
    EXPECT_EQ(alert->level(), un::AlertLevel::Caution);
    EXPECT_EQ(alert->timeout(), 0);
    EXPECT_EQ(daemon_->runVarloDialogRunsVarlo(), c.twoButtons);
    EXPECT_EQ(transactions("runVarloDialog." + std::to_string(c.number)), 1u);
  }
  ASSERT_EQ(screen_.created().size(), 4u);
  EXPECT_EQ(screen_.created()[0]->contents().message, screen_.created()[1]->contents().message);
  EXPECT_EQ(screen_.created()[0]->contents().defaultButtonTitle, screen_.created()[1]->contents().defaultButtonTitle);
}

// The second call cancels the first alert and creates another: two created, one cancelled, one
// showing. The transaction that keeps the process alive must be replaced in the same way, or a
// leftover one would still be held after the dialog is gone.
TEST_F(DialogTest, ShowingTwiceLeavesOneAlertAndOneKeepAlive) {
  show(3);
  show(3);
  EXPECT_EQ(screen_.created().size(), 2u);
  EXPECT_EQ(screen_.showing().size(), 1u);
  EXPECT_EQ(screen_.cancellationCount(), 1u);
  EXPECT_EQ(transactions("runVarloDialog.3"), 1u);
}

TEST_F(DialogTest, MissingTextsOrAFailedAlertShowNothingAndHoldNothing) {
  show(6);  // no such dialog
  show(2);  // its button text is missing
  // Set after the first two calls, so 6 and 2 stop at their missing texts and only 1 fails while
  // the alert is being created. Each of these ways out must leave no transaction behind.
  screen_.setCreationFailure(9);
  show(1);
  EXPECT_TRUE(screen_.showing().empty());
  EXPECT_FALSE(daemon_->runVarloDialog());
  EXPECT_TRUE(logs_.contains("Failed to create run varlo dialog error #9"));
  for (const char* name : {"runVarloDialog.6", "runVarloDialog.2", "runVarloDialog.1"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(transactions(name), 0u);
  }
  onDaemon([&] { daemon_->dismissRunVarloDialog(); });  // nothing up: harmless
  EXPECT_EQ(screen_.cancellationCount(), 0u);
}

TEST_F(DialogTest, TheAnswerAndTheTerminationTakeTheDialogDown) {
  show(1);
  // The answer comes from the simulated user, and the queues are then run so that the daemon can
  // react. It has to drop both its dialog reference and the matching transaction.
  ASSERT_TRUE(screen_.respond(screen_.showing()[0], un::kResponseAlternate));
  env_.runUntilIdle();
  EXPECT_TRUE(screen_.showing().empty());
  EXPECT_FALSE(daemon_->runVarloDialog());
  EXPECT_EQ(transactions("runVarloDialog.1"), 0u);

  show(0);
  show(3);
  // Termination is the second way a dialog comes down. The call is made directly instead of
  // through onDaemon, so the work it queues is run before the screen is checked.
  daemon_->sigTerm();
  env_.runUntilIdle();
  EXPECT_TRUE(screen_.showing().empty());
  EXPECT_EQ(transactions("runVarloDialog.3"), 0u);
}

// The clock is moved to both sides of the limit: nothing after 59 seconds, one event at 60, and
// still one after another 120, so the timer does not repeat. A machine without a device is made
// active to receive the event, which is counted through its log line.
TEST_F(DialogTest, TheRedisplayTimerFeedsTheMachineOnceAfterAMinute) {
  auto machine = machineIn("unpaired", std::nullopt);
  makeActive(machine, managerOnDisk(std::nullopt, {}));
  onDaemon([&] {
    daemon_->setRedisplayRunVarloDialogTimer();
    daemon_->setRedisplayRunVarloDialogTimer();  // restarting keeps one pending
  });
  ASSERT_TRUE(daemon_->redisplayRunVarloAlertTimer());
  EXPECT_EQ(daemon_->redisplayRunVarloAlertTimer()->serviceIdentifier(),
            "com.orvix.veskregistryd.timer.redisplayrunvarloalert");
  // A proportion of 1.0 leaves no room for firing early, which the check at 59 seconds depends on.
  EXPECT_EQ(daemon_->redisplayRunVarloAlertTimer()->minimumEarlyFireProportion(), 1.0);
  env_.advance(59);
  EXPECT_EQ(logs_.count("event redisplayRunVarloDialog"), 0u);
  env_.advance(1);
  EXPECT_EQ(logs_.count("event redisplayRunVarloDialog"), 1u);
  env_.advance(120);
  EXPECT_EQ(logs_.count("event redisplayRunVarloDialog"), 1u);
}

}  // namespace
}  // namespace daemon_test
