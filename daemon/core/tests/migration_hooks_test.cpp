// The daemon's migration hooks on virtual time: the phone's migration key, migration request
// and completion, the clients' migration requests, the migrator's creation and the rollback at
// launch. The daemon runs its whole start-up chain on a simulated radio; the phone migrator
// is a recording stand-in, so what the daemon hands it, and in which order, is visible.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/VKDaemonPhoneMigrator.h"
#include "daemon/core/VKPairingDaemon.h"
#include "daemon/core/tests/daemon_fixture.h"
#include "daemon/foundation/VKDataFileHelpers.h"
#include "daemon/foundation/VKLocalPropertyMonitor.h"
#include "daemon/foundation/VKQueue.h"
#include "daemon/foundation/testing/FakeMigrationServices.h"
#include "daemon/foundation/testing/FakeRootHelper.h"
#include "daemon/migration/EPRoutingSlip.h"
#include "daemon/statemachine/VKAccountsManager.h"
#include "daemon/statemachine/VKRecoveryStepResetNVRAM.h"
#include "daemon/statemachine/testing/StateMachineTestObjects.h"
#include "framework/veskregistry/VKDataFileHistoryHelpers.h"
#include "framework/veskregistry/VKDataFilePaths.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "framework/veskregistry/VKRegistryFunctions.h"
#include "platform/bluetooth/bluetooth.h"
#include "platform/bluetooth/sim/air.h"
#include "platform/keybag/sim/simulated_keybag.h"
#include "platform/notify/notify.h"
#include "platform/runtime/base64.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"

namespace daemon_test {
namespace {

using platform::Data;

// Answers go through the queue, so a completion runs after the call that asked for it has
// returned, not inside it.
void later(std::function<void()> block) { VKQueue::registryDaemonQueue()->dispatchAsync(std::move(block)); }

// Records every call in order and answers on the registry daemon queue, as the migrator does.
class RecordingMigrator : public VKDaemonPhoneMigrator {
 public:
  // One list for all methods, so a test can compare the order of different calls. Start-up adds
  // entries of its own, which is why tests that compare the whole list clear it after start().
  std::vector<std::string> calls;
  // The answers below are set by the test before it makes the request. Their defaults describe a
  // migrator with nothing to offer: no rollback, no data, a refused write and no name.
  bool rollbackAnswer = false;
  std::optional<Data> readData;
  bool writeAnswer = false;
  std::optional<std::string> phoneName;
  std::optional<std::string> passcode;
  bool beginHadEverything = false;

  void getMigrationPairingCharacteristicReadDataWithCompletion(DataCompletion completion) override {
    calls.push_back("read");
    // readData is looked up when the queued block runs, not when the request arrives.
    later([this, completion] { completion(readData); });
  }
  void putMigrationChallengeCharacteristicWriteData_mxrServiceClassD_mxrServiceCloud_recoveryManager_stateMachine_completion(
      const Data& data, const VKRemoteObjectClassDRef& classD, const VKRemoteObjectCloudRef& cloud,
      const std::shared_ptr<VKRecoveryManager>& recoveryManager, const std::shared_ptr<VKStateMachine>& stateMachine,
      BoolCompletion completion) override {
    // All four collaborators must be present. A missing one changes the recorded text, so the
    // comparison of the call list fails without a separate check.
    const bool all = classD && cloud && recoveryManager && stateMachine;
    calls.push_back("write " + platform::hexString(data) + (all ? " with the active slot and endpoints" : " missing collaborators"));
    later([this, completion] { completion(writeAnswer); });
  }
  std::optional<std::string> lastMigrationRequestPhoneName() const override { return phoneName; }
  void setMigrationConsent_forDeviceID_completion(bool consent, const std::optional<UUID>& pairingID,
                                                  ErrorCompletion completion) override {
    // A consent without a device ID applies to every device and is recorded as "all".
    calls.push_back(std::string("consent ") + (consent ? "YES " : "NO ") + (pairingID ? pairingID->string() : "all"));
    if (completion) later([completion] { completion(nullptr); });
  }
  void userCancelledMigration() override { calls.push_back("userCancelled"); }
  void setPasscode(const std::optional<std::string>& value) override {
    // The list records that a passcode was handed over, and the value is kept apart, so a test can
    // tell "given none" from "never called".
    calls.push_back("passcode");
    passcode = value;
  }
  void beginMigrationWithProgress_mxrServiceClassD_recoveryManager_stateMachine_withMXRService_completion(
      const std::shared_ptr<EPSagaProgress>& progress, const VKRemoteObjectClassDRef& classD,
      const std::shared_ptr<VKRecoveryManager>& recoveryManager, const std::shared_ptr<VKStateMachine>& stateMachine,
      const VKRemoteObjectCloudRef& cloud, ErrorCompletion completion) override {
    // A missing progress object is recorded as -1, which cannot be mistaken for a real unit count.
    calls.push_back("begin " + std::to_string(progress ? progress->totalUnitCount() : -1));
    beginHadEverything = classD && recoveryManager && stateMachine && cloud;
    later([completion] { completion(nullptr); });
  }
  bool resumeRollbackIfNeededWithMXRCloudService_mxrClassDService_recoveryManager(
      const VKRemoteObjectCloudRef&, const VKRemoteObjectClassDRef&, const std::shared_ptr<VKRecoveryManager>&) override {
    calls.push_back("resume");
    // Returned at once, unlike the queued answers, because the launch chooses between rollback and
    // unpairing from this value.
    return rollbackAnswer;
  }
  void mxrAccountPlusDeviceReceivedWithBTID(const UUID& bluetoothID) override {
    calls.push_back("accountPlusDevice " + bluetoothID.string());
  }
  void propertiesReceived() override { calls.push_back("propertiesReceived"); }
  void propertiesSent() override { calls.push_back("propertiesSent"); }
  void migrationCompletionRequestReceivedWithStatus(uint32_t status) override {
    calls.push_back("completion " + std::to_string(status));
  }
};

// Hands the daemon the test's recorder in place of a real migrator and counts how often one is
// asked for.
class MigrationDaemon : public daemon_test::RecordingDaemon {
 public:
  static std::shared_ptr<MigrationDaemon> makeWithStartUpChain(std::shared_ptr<RecordingMigrator> migrator) {
    std::shared_ptr<MigrationDaemon> daemon(new MigrationDaemon());
    // The recorder must be in place before init, since on an unlocked device the start-up work
    // already asks for the migrator.
    daemon->migrator = std::move(migrator);
    daemon->init(true);
    return daemon;
  }
  std::shared_ptr<VKDaemonPhoneMigrator> makePhoneMigrator() override {
    // Counted on every request, so a daemon that made a second migrator would show up as 2 even
    // though the same recorder is returned.
    ++made;
    return migrator;
  }
  std::shared_ptr<RecordingMigrator> migrator;
  int made = 0;
};

class MigrationHooksTest : public daemon_test::StartUpChainFixture<MigrationDaemon> {
 protected:
  MigrationHooksTest() { keychain_.emplace(); }
  // The daemon is released here because this class's members, the fake keychain and the recorder
  // among them, are destroyed as soon as this body ends, before the base class is.
  ~MigrationHooksTest() override { releaseDaemon(); }

  // The watch paired with the phone kPhoneBT, as a previous run left it.
  static void writePairedRegistry(bool paired = true) {
    // Saved to disk as a history, so it must be written before the daemon is made to be found at
    // launch. With paired false the device stays active and keeps its Bluetooth identifier, so
    // pairing is the only thing that differs.
    auto history = std::make_shared<VKDeviceCollectionHistory>();
    history->applyDiff(daemon_test::diffSetting({{kWatchA,
                                                  {{VKDevicePropertyIsPaired, Value(paired)},
                                                   {VKDevicePropertyIsActive, Value(true)},
                                                   {_VKDevicePropertyBluetoothIdentifier, Value(kPhoneBT)}}}}));
    ASSERT_TRUE(VKDataFileHistoryHelpers::archiveDeviceHistory(*history));
  }
  // Leaves a saved state machine for kWatchA behind, as if the previous run had stopped in
  // `state`. Like the registry, it must be written before the launch.
  static void writeActiveSlot(const std::string& state) {
    writeSavedActiveSlot(state, kWatchA, {VKRecoveryStepResetNVRAM::create()});
  }

  void start() {
    // Start-up runs to idle on virtual time, and the settled line shows that the chain got to its
    // end. The ASSERT returns from start() only, so a test body would still go on after a failure.
    daemon_ = MigrationDaemon::makeWithStartUpChain(migrator_);
    env_.runUntilIdle();
    ASSERT_TRUE(logs_.contains(kSettledLine));
  }
  void fromClient(std::function<void()> block) {
    // Client requests enter on the pairing queue, not the daemon queue. Running until idle lets
    // the hops between the queues and the answers finish, so the caller can check results right
    // away and may capture locals by reference.
    VKQueue::qlnPairingQueue()->dispatchAsync(std::move(block));
    env_.runUntilIdle();
  }
  // A set-key request from `sender`; the reply lands in `reply`.
  void setKey(const Data& key, int32_t revision, const UUID& sender, std::optional<int32_t>& reply) {
    // `reply` stays empty until the daemon answers, so a test can tell a request that is still
    // waiting from one answered with 0. It is held by reference and must outlive the request.
    daemon_->remoteObject_receivedMigrationSetKeyRequest_withRevision_fromMXRBTUUID_withResponseBlock(
        nullptr, key, revision, sender, [&reply](int32_t code) { reply = code; });
  }
  // Counts attempts to store, which a test compares with 0 to show that the keychain was not
  // touched.
  size_t keychainStores() const { return keychain_->fake->count("store"); }

  std::optional<ScopedFakeKeychain> keychain_;
  std::shared_ptr<RecordingMigrator> migrator_ = std::make_shared<RecordingMigrator>();
};

// ---------------------------------------------------------------------------------------
// The migration key

struct SetKeyCase {
  // The keychain's result decides everything else in a case: a stored key gives reply 0 and
  // records revision 0x2a, a failed one gives reply 2 and leaves the revision at 0.
  const char* name;
  bool keychainWorks;
  int32_t reply;
  int64_t recordedRevision;
  const char* line;
};

class MigrationKeyOutcomeTest : public MigrationHooksTest, public ::testing::WithParamInterface<SetKeyCase> {};

TEST_P(MigrationKeyOutcomeTest, ASetKeyIsStoredOnTheResourceReportAndRepliesByTheKeychainOutcome) {
  const SetKeyCase& c = GetParam();
  writePairedRegistry();
  start();
  // Set after start(), so the failure falls on the key request and not on the start-up work.
  keychain_->fake->storesSucceed = c.keychainWorks;
  const Data key(32, 0x5c);
  std::optional<int32_t> reply;
  // An impossible count to begin with, so the check for 0 also fails if the block never ran.
  size_t storesInsideTheRequest = 99;
  onDaemon([&] {
    setKey(key, 0x2a, kPhoneBT, reply);
    // Read in the same block as the request, before any queued work has had a turn.
    storesInsideTheRequest = keychainStores();
  });
  EXPECT_EQ(storesInsideTheRequest, 0u) << "stored on the resource's report, not inside the request";
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, c.reply);
  EXPECT_TRUE(logs_.contains(c.line));
  // The revision is recorded only with a stored key. After a failure it still reads 0, so it never
  // names a key that the keychain does not hold.
  EXPECT_EQ(VKLocalPropertyMonitor::readMigrationKeyRevision(), c.recordedRevision);
  EXPECT_EQ(keychain_->fake->item("migration", "com.orvix.veskregistry.migration").has_value(), c.keychainWorks);
  EXPECT_FALSE(daemon_->setMigrationKeyKey()) << "the handle is dropped either way";
  // The key and its revision are cleared after a failure as well as after a success, so no copy
  // stays in the daemon.
  EXPECT_FALSE(daemon_->incomingMigrationKeyData());
  EXPECT_EQ(daemon_->incomingMigrationKeyRevision(), 0);

  // Only a short fingerprint of the digest reaches the log, never the key.
  const std::string digest = platform::base64Encode(VKSHA256(key));
  // The revision is logged in hexadecimal, so 0x2a appears as 2a, and the digest is cut to six
  // characters.
  EXPECT_TRUE(logs_.contains("Getting ready to set migration key, digest " + digest.substr(0, 6) + ", revision 2a"));
  // Looking for seven characters proves that the fingerprint is no longer than six. The key itself
  // is looked for in both forms it could be printed in, hexadecimal and base64.
  EXPECT_FALSE(logs_.contains(digest.substr(0, 7)));
  EXPECT_FALSE(logs_.contains(platform::hexString(key)));
  EXPECT_FALSE(logs_.contains(platform::base64Encode(key)));
}

INSTANTIATE_TEST_SUITE_P(Outcomes, MigrationKeyOutcomeTest,
                         ::testing::Values(SetKeyCase{"Stored", true, 0, 0x2a, "Successfully set migration key"},
                                           SetKeyCase{"KeychainFailure", false, 2, 0, "Failed to set migration key"}),
                         [](const auto& info) { return std::string(info.param.name); });

// While the first key waits for its resource, a second one is turned away and does not replace it.
// Before the first unlock the rule is the opposite: there the newer key wins and the older one is
// answered 3.
TEST_F(MigrationHooksTest, ASecondSetKeyBeforeTheResourceReportIsAnswered3AndTheFirstIsStored) {
  writePairedRegistry();
  start();
  std::optional<int32_t> first;
  std::optional<int32_t> second;
  std::optional<int32_t> secondInsideTheRequest;
  onDaemon([&] {
    setKey(Data(32, 1), 1, kPhoneBT, first);
    setKey(Data(32, 2), 2, kPhoneBT, second);
    // Copied inside the block, to show that the second request was answered before any queued work
    // ran.
    secondInsideTheRequest = second;
  });
  EXPECT_EQ(secondInsideTheRequest, 3) << "answered at once";
  EXPECT_EQ(first, 0);
  EXPECT_TRUE(logs_.contains("Waiting to set migration key"));
  // The two keys differ in every byte and in revision, so a mix of the first key with the second
  // revision would be noticed.
  EXPECT_EQ(keychain_->fake->item("migration", "com.orvix.veskregistry.migration"), Data(32, 1));
  EXPECT_EQ(VKLocalPropertyMonitor::readMigrationKeyRevision(), 1);
}

struct RefusedKeyCase {
  // Each case breaks one condition and keeps the other: AnotherPhone sends to a paired watch from
  // the wrong Bluetooth identifier, NotPaired sends from the right one to an unpaired watch.
  const char* name;
  bool paired;
  UUID sender;
};

class RefusedMigrationKeyTest : public MigrationHooksTest, public ::testing::WithParamInterface<RefusedKeyCase> {};

TEST_P(RefusedMigrationKeyTest, AKeyFromAnyoneButThePairedActivePhoneIsRefusedAndNothingStored) {
  const RefusedKeyCase& c = GetParam();
  writePairedRegistry(c.paired);
  start();
  std::optional<int32_t> reply;
  std::optional<int32_t> insideTheRequest;
  onDaemon([&] {
    setKey(Data(32, 9), 7, c.sender, reply);
    insideTheRequest = reply;
  });
  // The code is the same 2 as for a keychain failure, but it comes inside the request, and the
  // store count of 0 shows that the keychain was never tried.
  EXPECT_EQ(insideTheRequest, 2);
  EXPECT_EQ(keychainStores(), 0u);
  EXPECT_FALSE(logs_.contains("Getting ready to set migration key"));
  EXPECT_FALSE(daemon_->incomingMigrationKeyData());
  EXPECT_EQ(VKLocalPropertyMonitor::readMigrationKeyRevision(), 0);
}

INSTANTIATE_TEST_SUITE_P(Senders, RefusedMigrationKeyTest,
                         ::testing::Values(RefusedKeyCase{"AnotherPhone", true, kOtherPhoneBT},
                                           RefusedKeyCase{"NotPaired", false, kPhoneBT}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Before the first unlock

TEST_F(MigrationHooksTest, BeforeTheFirstUnlockEveryRequestIsAnsweredAndTheLastKeyWaitsForTheUnlock) {
  // Made locked and before start(), so the whole launch takes place before the first unlock.
  platform::keybag::sim::SimulatedKeyBag keyBag(false);
  writePairedRegistry();
  start();
  // The migrator has to wait for the unlock, so the daemon must answer every client request below
  // without one.
  EXPECT_EQ(daemon_->made, 0);
  EXPECT_FALSE(daemon_->phoneMigrator());

  std::optional<int32_t> first;
  std::optional<int32_t> second;
  onDaemon([&] {
    // Both keys arrive while nothing can be stored. The first is answered 3 when the second takes
    // its place, and the second gets no answer until the keychain can be used.
    setKey(Data(32, 1), 1, kPhoneBT, first);
    setKey(Data(32, 2), 2, kPhoneBT, second);
  });
  EXPECT_EQ(first, 3) << "a replaced key is answered, not dropped";
  EXPECT_FALSE(second.has_value()) << "waits for the keymaster";

  std::vector<std::string> replies;
  // Six requests, each with a plain refusal or an empty answer, so no client is left waiting for
  // an unlock. Only the begin reports an error, VeskRegistry 1202.
  fromClient([&] {
    daemon_->qlnGetMigrationPairingCharacteristicReadDataWithCompletion(
        [&](const std::optional<Data>& data) { replies.push_back(data ? "data" : "no data"); });
    daemon_->qlnPutMigrationChallengeCharacteristicWriteData_completion(
        Data(32, 3), [&](bool accepted) { replies.push_back(accepted ? "accepted" : "refused"); });
    daemon_->qlnSetMigrationConsented_forDeviceID_withBlock(true, kWatchA, [&] { replies.push_back("consent"); });
    daemon_->qlnBeginMigrationWithDeviceID_passcode_withBlock(kWatchA, "123456", [&] { replies.push_back("passcode"); });
    daemon_->qlnBeginMigrationWithCompletion([&](const platform::ErrorRef& error) {
      replies.push_back(error ? error->domain() + " " + std::to_string(error->code()) : "no error");
    });
    daemon_->qlnGetLastMigrationRequestPhoneNameWithCompletion(
        [&](const std::optional<std::string>& name) { replies.push_back(name ? *name : "no name"); });
  });
  // Sorted because the test is about every request being answered once, not about the order of the
  // answers.
  std::sort(replies.begin(), replies.end());
  EXPECT_EQ(replies, (std::vector<std::string>{"com.orvix.VeskRegistry 1202", "consent", "no data", "no name",
                                               "passcode", "refused"}));
  EXPECT_FALSE(logs_.contains("123456"));

  // The unlock is followed by the lock status notification, as the daemon is told of the change
  // that way. Running to idle then makes the migrator and stores the waiting key.
  keyBag.unlock();
  platform::notify::post(VKPairingDaemon::kLockStatusNotification);
  env_.runUntilIdle();
  EXPECT_EQ(daemon_->made, 1);
  EXPECT_TRUE(logs_.contains("firstUnlockQueue: Migration initialized"));
  EXPECT_EQ(second, 0) << "the first-unlock work asks for the key's resource";
  EXPECT_EQ(keychain_->fake->item("migration", "com.orvix.veskregistry.migration"), Data(32, 2));
  EXPECT_EQ(VKLocalPropertyMonitor::readMigrationKeyRevision(), 2);
  // The requests answered during the lock are finished with. Replaying them now would, for
  // example, give a consent or begin a migration that the client was told had not started.
  EXPECT_TRUE(migrator_->calls.empty()) << "nothing asked earlier reaches the migrator later";
}

// ---------------------------------------------------------------------------------------
// The phone's requests

TEST_F(MigrationHooksTest, TheMigrationRequestAsksForAdvertisingToStartOrStopAndReplies0) {
  // No registry is written first, so this also shows that the request needs no paired device.
  start();
  struct Case {
    bool shouldCancel;
    const char* posted;
    const char* line;
  };
  const Case cases[] = {
      {true, "com.orvix.veskregistry.mxrplugin.stopadvertising", "receivedMigrationRequestWithShouldCancel:YES"},
      {false, "com.orvix.veskregistry.mxrplugin.startadvertising", "receivedMigrationRequestWithShouldCancel:NO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.posted);
    // Names posted by start-up or by the previous case are dropped, so the list must hold exactly
    // this case's notification.
    platform::notify::testing::reset();
    std::optional<int32_t> reply;
    onDaemon([&] {
      daemon_->remoteObject_receivedMigrationRequestWithShouldCancel_responseBlock(
          nullptr, c.shouldCancel, [&reply](int32_t code) { reply = code; });
    });
    EXPECT_EQ(reply, 0);
    EXPECT_EQ(platform::notify::testing::postedNames(), (std::vector<std::string>{c.posted}));
    EXPECT_TRUE(logs_.contains(c.line));
  }
}

TEST_F(MigrationHooksTest, TheCompletionGoesToTheMigratorAndFilesTheActivationReport) {
  writePairedRegistry();
  start();
  migrator_->calls.clear();
  // The status is passed on unchanged, so an arbitrary 7 must come out as "completion 7".
  onDaemon([this] { daemon_->remoteObjectReceivedWatchMigrationCompletion(7); });
  EXPECT_EQ(migrator_->calls, (std::vector<std::string>{"completion 7"}));
  // The test host has no push identity: the report is built for the active device and
  // refused for want of a signature.
  EXPECT_TRUE(logs_.contains("Created Quenta pairing report data"));
}

TEST_F(MigrationHooksTest, TheLinkAndThePropertyExchangeFeedTheMilestones) {
  writePairedRegistry();
  start();
  // The list is not cleared here, so its length is noted instead. The ASSERT below proves that a
  // new call was made before back() is read, and back() on an empty list would be undefined.
  auto sentBefore = migrator_->calls.size();
  // The `true` marks the change as the full set of properties, and the sender is the paired phone.
  onDaemon([this] {
    daemon_->remoteObject_receivedPropertyChanges_isAllProperties_fromMXRBTUUID(
        nullptr, {{Value(VKDevicePropertySystemVersion), Value("17.1")}}, true, kPhoneBT);
  });
  ASSERT_GT(migrator_->calls.size(), sentBefore);
  EXPECT_EQ(migrator_->calls.back(), "propertiesReceived");
  EXPECT_TRUE(logs_.contains("Full set of properties received from remote device"));
}

// ---------------------------------------------------------------------------------------
// The clients' requests

TEST_F(MigrationHooksTest, ConsentIsWrittenThroughTheMigratorAndARefusalCancelsFirst) {
  writePairedRegistry();
  start();
  // A refusal must cancel before it writes the consent, while a consent makes no cancel call at
  // all. The lists are compared whole, so an extra call would fail the case too.
  struct Case {
    bool consent;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {false, {"userCancelled", "consent NO " + kWatchA.string()}},
      {true, {"consent YES " + kWatchA.string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.consent);
    migrator_->calls.clear();
    int replies = 0;
    fromClient([&] { daemon_->qlnSetMigrationConsented_forDeviceID_withBlock(c.consent, kWatchA, [&] { ++replies; }); });
    EXPECT_EQ(migrator_->calls, c.calls);
    EXPECT_EQ(replies, 1);
    EXPECT_TRUE(logs_.contains(std::string("qlnSetMigrationConsented: Setting migration consent to ") +
                               (c.consent ? "YES" : "NO") + " for device ID " + kWatchA.string()));
  }
}

// A begin without a passcode must leave the saga to ask the user, not hand it "".
TEST_F(MigrationHooksTest, ABeginWithAnEmptyPasscodeGivesTheMigratorNone) {
  writePairedRegistry();
  start();
  // A value is planted first, so an empty result proves that the daemon handed over "none" and did
  // not just skip the call.
  migrator_->passcode = std::string("stale");
  migrator_->calls.clear();
  int replies = 0;
  fromClient([&] { daemon_->qlnBeginMigrationWithDeviceID_passcode_withBlock(kWatchA, "", [&] { ++replies; }); });
  EXPECT_EQ(replies, 1);
  EXPECT_EQ(migrator_->passcode, std::nullopt);
  // The passcode call is still made, and consent for the device follows it, just as with a real
  // passcode.
  EXPECT_EQ(migrator_->calls, (std::vector<std::string>{"passcode", "consent YES " + kWatchA.string()}));
}

TEST_F(MigrationHooksTest, TheExchangeAndTheBeginReachTheMigratorAndBytesAreLoggedByLengthOnly) {
  writePairedRegistry();
  start();
  migrator_->calls.clear();
  // The two byte strings differ in length and content, so each log line and each recorded call can
  // be traced to its own request.
  const Data readData(48, 0xa7);
  const Data challenge(32, 0x3e);
  migrator_->readData = readData;
  migrator_->writeAnswer = true;
  migrator_->phoneName = "New Phone";
  std::optional<Data> read;
  std::optional<bool> accepted;
  std::optional<std::string> name;
  int passcodeReplies = 0;
  // An outer optional around the error tells "never answered" from "answered without an error",
  // which is a null ErrorRef.
  std::optional<platform::ErrorRef> begun;
  // Each request runs to idle before the next one is sent, which fixes the order of the recorded
  // calls.
  fromClient([&] {
    daemon_->qlnGetMigrationPairingCharacteristicReadDataWithCompletion(
        [&](const std::optional<Data>& data) { read = data; });
  });
  fromClient([&] {
    daemon_->qlnPutMigrationChallengeCharacteristicWriteData_completion(challenge, [&](bool ok) { accepted = ok; });
  });
  fromClient([&] {
    daemon_->qlnBeginMigrationWithDeviceID_passcode_withBlock(kWatchA, "246810", [&] { ++passcodeReplies; });
  });
  fromClient([&] { daemon_->qlnBeginMigrationWithCompletion([&](const platform::ErrorRef& e) { begun = e; }); });
  fromClient([&] {
    daemon_->qlnGetLastMigrationRequestPhoneNameWithCompletion(
        [&](const std::optional<std::string>& value) { name = value; });
  });

  EXPECT_EQ(read, readData);
  EXPECT_EQ(accepted, true);
  EXPECT_EQ(passcodeReplies, 1);
  ASSERT_TRUE(begun.has_value());
  EXPECT_EQ(*begun, nullptr);
  EXPECT_EQ(name, "New Phone");
  // The phone name does not appear here, because the recorder returns it without noting the call.
  // "begin 1" means that the daemon supplied a progress object with a total of one unit.
  EXPECT_EQ(migrator_->calls,
            (std::vector<std::string>{"read", "write " + platform::hexString(challenge) + " with the active slot and endpoints",
                                      "passcode", "consent YES " + kWatchA.string(), "begin 1"}));
  EXPECT_TRUE(migrator_->beginHadEverything);
  EXPECT_EQ(migrator_->passcode, "246810");

  EXPECT_TRUE(logs_.contains("Call to qlnGetMigrationPairingCharacteristicReadDataWithCompletion- returning data 48 bytes"));
  EXPECT_TRUE(logs_.contains("Call to qlnPutMigrationChallengeCharacteristicWriteData(32 bytes)"));
  EXPECT_TRUE(logs_.contains("Call to qlnPutMigrationChallengeCharacteristicWriteData- returning success YES"));
  EXPECT_TRUE(logs_.contains("qlnBeginMigrationWithDeviceID: Setting migration consent for device ID " + kWatchA.string()));
  EXPECT_TRUE(logs_.contains("qlnBeginMigrationWithCompletion: Starting migration"));
  // The lengths may be logged, but neither the exchanged bytes nor the passcode.
  EXPECT_FALSE(logs_.contains(platform::hexString(readData)));
  EXPECT_FALSE(logs_.contains(platform::hexString(challenge)));
  EXPECT_FALSE(logs_.contains("246810"));
}

// ---------------------------------------------------------------------------------------
// Launch

struct LaunchCase {
  const char* name;
  // What the migrator answers to "resume". The saved state is the same in both cases, so this
  // answer alone decides the outcome.
  bool rollback;
};

class MigrationLaunchTest : public MigrationHooksTest, public ::testing::WithParamInterface<LaunchCase> {};

TEST_P(MigrationLaunchTest, OnAnUnlockedDeviceTheMigratorIsMadeBeforeTheLaunchDecidesBetweenRollbackAndUnpair) {
  const LaunchCase& c = GetParam();
  // Set before the daemon is made, since the launch asks for it during start-up.
  migrator_->rollbackAnswer = c.rollback;
  // An unpaired record with a slot saved in "configure" is what an interrupted pairing leaves
  // behind, and both launches begin from it.
  writePairedRegistry(false);
  writeActiveSlot("configure");
  daemon_ = MigrationDaemon::makeWithStartUpChain(migrator_);
  env_.runUntilIdle();
  // start() is not used here, as the launch goes on to undo the pairing. Virtual time has to be
  // moved on by the settle time for the work that waits on it to finish.
  env_.advance(VKAccountsManager::kKillSettleSeconds);
  EXPECT_EQ(daemon_->made, 1) << "once, though the first-unlock work asks again";
  ASSERT_FALSE(migrator_->calls.empty());
  // "resume" must come first: the daemon has to know whether a migration is being rolled back
  // before it does anything else with the migrator.
  EXPECT_EQ(migrator_->calls.front(), "resume");
  // The two log lines are expected as opposites, so a launch that did both or neither would fail
  // in either case.
  EXPECT_EQ(logs_.contains("onLaunchContinueUntilIdle: We seem to be migrating- starting to roll back"), c.rollback);
  EXPECT_EQ(logs_.contains("onLaunchContinueUntilIdle: We seem to be pairing- starting to unpair SM: configure"),
            !c.rollback);
  // The ready block withdraws any stored consent of every device.
  EXPECT_NE(std::find(migrator_->calls.begin(), migrator_->calls.end(), "consent NO all"), migrator_->calls.end());
  // The vote shows that the daemon became ready after both kinds of launch.
  EXPECT_TRUE(daemon_->readyStatusCodeVote());
}

INSTANTIATE_TEST_SUITE_P(Launches, MigrationLaunchTest,
                         ::testing::Values(LaunchCase{"SagaInProcessRollsBack", true},
                                           LaunchCase{"NoSagaUnpairsTheInterruptedPairing", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace daemon_test
