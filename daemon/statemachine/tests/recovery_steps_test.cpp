// The fourteen small recovery steps: identity, archiving, migration, each step's work
// against the simulated platform, and a whole run through the recovery manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "daemon/foundation/VKPreferences.h"
#include "daemon/foundation/VKRootCommander.h"
#include "daemon/foundation/testing/FakeRootHelper.h"
#include "daemon/statemachine/VKAccountsManager.h"
#include "daemon/statemachine/VKRecoveryManager.h"
#include "daemon/statemachine/VKRecoveryStepBackup.h"
#include "daemon/statemachine/VKRecoveryStepDeleteAccounts.h"
#include "daemon/statemachine/VKRecoveryStepDeletePairingStore.h"
#include "daemon/statemachine/VKRecoveryStepDisableDaemons.h"
#include "daemon/statemachine/VKRecoveryStepMXRFinalize.h"
#include "daemon/statemachine/VKRecoveryStepMXRFinalizeQS.h"
#include "daemon/statemachine/VKRecoveryStepMXRUnpair.h"
#include "daemon/statemachine/VKRecoveryStepMXRUnpairStart.h"
#include "daemon/statemachine/VKRecoveryStepMXRUnpairStartQS.h"
#include "daemon/statemachine/VKRecoveryStepNuvariDeletePaymentCards.h"
#include "daemon/statemachine/VKRecoveryStepObliterate.h"
#include "daemon/statemachine/VKRecoveryStepRemoteUnpair.h"
#include "daemon/statemachine/VKRecoveryStepResetNVRAM.h"
#include "daemon/statemachine/VKRecoveryStepTriggerHealthSync.h"
#include "daemon/statemachine/VKRecoveryStepUnpairBluetooth.h"
#include "daemon/statemachine/VKRecoveryStepVelmoraReset.h"
#include "daemon/statemachine/testing/RecordingStepOperation.h"
#include "daemon/statemachine/testing/StateMachineTestObjects.h"
#include "platform/accounts/sim/simulated_account_store.h"
#include "daemon/messaging/VKRemoteObjectClassD.h"
#include "platform/bluetooth/sim/air.h"
#include "platform/deviceerase/deviceerase.h"
#include "platform/ecomode/ecomode.h"
#include "platform/mxr/sim/phone.h"
#include "platform/secureelement/secure_element.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"

namespace {

using platform::UUID;

// A subclass of a field-less step, as a later version might add.
class DeleteAccountsSubclass : public VKRecoveryStepDeleteAccounts {
 public:
  std::string className() const override { return "DeleteAccountsSubclass"; }
  // Answers to the base name as well as its own. The base does not answer to the subclass name,
  // which makes equality between the two one-sided.
  bool isKindOfClass(std::string_view name) const override {
    return name == className() || name == VKRecoveryStepDeleteAccounts::kClassName;
  }
};

// The steps that act on the Bluetooth peer or its messaging pairing take bt; the pairing store and
// backup steps take pairing. Two different ids let a mix-up show in the descriptions.
std::vector<VKRecoveryStepRef> oneOfEach(const UUID& bt, const UUID& pairing) {
  return {VKRecoveryStepDisableDaemons::create(),
          VKRecoveryStepResetNVRAM::create(),
          VKRecoveryStepTriggerHealthSync::create(),
          VKRecoveryStepDeleteAccounts::create(),
          VKRecoveryStepNuvariDeletePaymentCards::create(),
          VKRecoveryStepVelmoraReset::create(),
          VKRecoveryStepMXRUnpairStart::create(),
          VKRecoveryStepMXRFinalize::create(),
          VKRecoveryStepMXRUnpair::initWithPairedBluetoothDeviceID(bt),
          VKRecoveryStepMXRUnpairStartQS::initWithPairedBluetoothDeviceID(bt),
          VKRecoveryStepUnpairBluetooth::initWithPairedBluetoothDeviceID(bt),
          VKRecoveryStepMXRFinalizeQS::initWithPairedBluetoothDeviceID(bt),
          VKRecoveryStepDeletePairingStore::initWithPairedVKDeviceID(pairing),
          VKRecoveryStepBackup::initWithPairedVKDeviceID(pairing)};
}

// Its own class table, so that these tests never meet stand-ins registered under the
// same names by other suites of this program.
platform::ClassTable& stepTable() {
  // Built once, at the first call, and never freed, so it stays valid until the process ends,
  // whatever the order in which statics are destroyed.
  static platform::ClassTable* table = [] {
    auto* t = new platform::ClassTable();
    VKRegisterRecoveryStepClasses(*t);
    // Needed besides the steps because one test decodes a whole manager, whose steps are then
    // looked up in the same table.
    t->registerClass(VKRecoveryManager::kDescriptor);
    return t;
  }();
  return *table;
}

// Archives a step and decodes it again as a recovery file would be. Gives null if either half
// fails; a failed archive is also recorded here, while a failed decode is left for the caller to
// assert on.
VKRecoveryStepRef roundTrip(const VKRecoveryStepRef& step) {
  platform::ErrorRef error;
  auto bytes = platform::KeyedArchiver::archivedDataWithRootObject(step, &error);
  EXPECT_TRUE(bytes) << (error ? error->description() : "");
  if (!bytes) return nullptr;
  // Two gates: the class must be among those the manager allows, and stepTable() must know how to
  // build it.
  auto decoded = platform::KeyedUnarchiver::unarchivedObjectOfClasses(VKRecoveryManager::allowedStepClasses(), *bytes,
                                                                      &error, stepTable());
  // The cast passes null through, so a failed decode needs no check of its own.
  return std::dynamic_pointer_cast<VKRecoveryStep>(decoded);
}

TEST(VKRecoveryStepsIdentityTest, EqualityHashAndDescriptions) {
  const UUID bt = UUID::random(), other = UUID::random(), pairing = UUID::random();
  // Field-less steps: any two of a class are equal, hash 0.
  EXPECT_TRUE(VKRecoveryStepDeleteAccounts::create()->isEqual(*VKRecoveryStepDeleteAccounts::create()));
  EXPECT_FALSE(VKRecoveryStepDeleteAccounts::create()->isEqual(*VKRecoveryStepDisableDaemons::create()));
  EXPECT_EQ(VKRecoveryStepDeleteAccounts::create()->hash(), 0u);
  // A subclass step equals the base step only when the base step asks.
  DeleteAccountsSubclass sub;
  // The left side asks whether the other is of its class. The subclass says yes to the base name,
  // but in the next line the base step has to say no.
  EXPECT_TRUE(VKRecoveryStepDeleteAccounts::create()->isEqual(sub));
  EXPECT_FALSE(sub.isEqual(*VKRecoveryStepDeleteAccounts::create()));
  // Device steps: equal by class and id; the hash is the id's.
  auto a = VKRecoveryStepMXRUnpair::initWithPairedBluetoothDeviceID(bt);
  EXPECT_TRUE(a->isEqual(*VKRecoveryStepMXRUnpair::initWithPairedBluetoothDeviceID(bt)));
  EXPECT_FALSE(a->isEqual(*VKRecoveryStepMXRUnpair::initWithPairedBluetoothDeviceID(other)));
  // Same id but another class, so the id alone does not make two steps equal.
  EXPECT_FALSE(a->isEqual(*VKRecoveryStepUnpairBluetooth::initWithPairedBluetoothDeviceID(bt)));
  EXPECT_EQ(a->hash(), std::hash<UUID>()(bt));
  EXPECT_NE(a->hash(), VKRecoveryStepMXRUnpair::initWithPairedBluetoothDeviceID(other)->hash());

  // Pins the exact texts, including the two styles of id: "BluetoothPairingID: " with a space in
  // some classes, "btID:" without one in others.
  struct Case {
    VKRecoveryStepRef step;
    std::string description;
  } cases[] = {
      {VKRecoveryStepDisableDaemons::create(), "VKRecoveryStepDisableDaemons"},
      {VKRecoveryStepMXRUnpairStart::create(), "VKRecoveryStepMXRUnpairStart [DEPRECATED]"},
      {VKRecoveryStepMXRFinalize::create(), "VKRecoveryStepMXRFinalize [DEPRECATED]"},
      {a, "VKRecoveryStepMXRUnpair BluetoothPairingID: " + bt.string()},
      {VKRecoveryStepUnpairBluetooth::initWithPairedBluetoothDeviceID(bt),
       "VKRecoveryStepUnpairBluetooth BluetoothPairingID: " + bt.string()},
      {VKRecoveryStepMXRUnpairStartQS::initWithPairedBluetoothDeviceID(bt), "VKRecoveryStepMXRUnpairStartQS btID:" + bt.string()},
      {VKRecoveryStepMXRFinalizeQS::initWithPairedBluetoothDeviceID(bt), "VKRecoveryStepMXRFinalizeQS btID:" + bt.string()},
      {VKRecoveryStepDeletePairingStore::initWithPairedVKDeviceID(pairing),
       "VKRecoveryStepDeletePairingStore VKPairingID: " + pairing.string()},
      {VKRecoveryStepBackup::initWithPairedVKDeviceID(pairing), "VKRecoveryStepBackup VKPairingID: " + pairing.string()},
  };
  for (const auto& c : cases) EXPECT_EQ(c.step->description(), c.description);
}

TEST(VKRecoveryStepsIdentityTest, EveryClassIsAllowedAndRegisteredAndSurvivesArchiving) {
  const UUID bt = UUID::random(), pairing = UUID::random();
  for (const auto& step : oneOfEach(bt, pairing)) {
    SCOPED_TRACE(step->className());
    // A class that is registered but not allowed would be written without trouble and then be
    // refused on loading, so both lists have to name it.
    EXPECT_TRUE(VKRecoveryManager::allowedStepClasses().count(step->className()));
    auto decoded = roundTrip(step);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->className(), step->className());
    // Asked of the original step, so the decoded one must answer to its class and, for device
    // steps, carry the same id.
    EXPECT_TRUE(step->isEqual(*decoded));
    EXPECT_EQ(decoded->description(), step->description()) << "the id came back";
  }
}

// Together these sets give the order of an unpair. For example, MXRUnpairStartQS comes before
// DeleteAccounts, that before DisableDaemons, and that before DeletePairingStore; MXRUnpair in
// turn comes before UnpairBluetooth and MXRFinalizeQS.
TEST(VKRecoveryStepsIdentityTest, DependencySetsGiveTheUnpairOrder) {
  const UUID bt = UUID::random(), pairing = UUID::random();
  using Set = std::vector<std::string>;
  struct Case {
    VKRecoveryStepRef step;
    // Class names of the steps that must have ended first; an empty set means the step may start
    // at once.
    Set waitsFor;
  } cases[] = {
      {VKRecoveryStepDisableDaemons::create(),
       {"VKRecoveryStepBackup", "VKRecoveryStepTriggerHealthSync", "VKRecoveryStepVelmoraReset",
        "VKRecoveryStepNuvariDeletePaymentCards", "VKRecoveryStepDeleteAccounts"}},
      {VKRecoveryStepTriggerHealthSync::create(), {"VKRecoveryStepMXRUnpairStartQS"}},
      {VKRecoveryStepDeleteAccounts::create(), {"VKRecoveryStepMXRUnpairStartQS"}},
      {VKRecoveryStepMXRUnpair::initWithPairedBluetoothDeviceID(bt),
       {"VKRecoveryStepRemoteUnpair", "VKRecoveryStepDeleteAccounts", "VKRecoveryStepMXRUnpairStartQS",
        "VKRecoveryStepVelmoraReset", "VKRecoveryStepTriggerHealthSync"}},
      {VKRecoveryStepUnpairBluetooth::initWithPairedBluetoothDeviceID(bt), {"VKRecoveryStepMXRUnpair"}},
      {VKRecoveryStepMXRFinalizeQS::initWithPairedBluetoothDeviceID(bt), {"VKRecoveryStepMXRUnpair"}},
      {VKRecoveryStepDeletePairingStore::initWithPairedVKDeviceID(pairing), {"VKRecoveryStepDisableDaemons"}},
      {VKRecoveryStepResetNVRAM::create(), {}},
      {VKRecoveryStepVelmoraReset::create(), {}},
      {VKRecoveryStepMXRUnpairStartQS::initWithPairedBluetoothDeviceID(bt), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step->className());
    // A step with nothing to wait for must say so here as well as return an empty list.
    EXPECT_EQ(c.step->implements_dependencies(), !c.waitsFor.empty());
    auto got = c.step->dependencies();
    // Order within a set has no meaning, so both sides are sorted; a missing, extra or repeated
    // name still fails.
    std::sort(got.begin(), got.end());
    Set want = c.waitsFor;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

TEST(VKRecoveryStepsIdentityTest, MigrationMovesDeviceStepsToTheNewPhone) {
  const UUID bt = UUID::random(), fresh = UUID::random();
  platform::Value::Dictionary moveTo{{platform::Value("bluetoothUUID"), platform::Value(fresh)}};
  // Holds the id the steps already have, so migrating to it must count as no change, which spares
  // a needless rewrite of the file.
  platform::Value::Dictionary sameAs{{platform::Value("bluetoothUUID"), platform::Value(bt)}};
  for (const VKRecoveryStepRef& step :
       std::vector<VKRecoveryStepRef>{VKRecoveryStepMXRUnpair::initWithPairedBluetoothDeviceID(bt),
                                      VKRecoveryStepMXRUnpairStartQS::initWithPairedBluetoothDeviceID(bt),
                                      VKRecoveryStepUnpairBluetooth::initWithPairedBluetoothDeviceID(bt)}) {
    SCOPED_TRACE(step->className());
    // The two calls that change nothing come first, because the third alters the step itself and
    // sameAs would then no longer match.
    EXPECT_EQ(step->migrateWithDictionary({}).kind, VKRecoveryStep::Migration::kUnaffected);
    EXPECT_EQ(step->migrateWithDictionary(sameAs).kind, VKRecoveryStep::Migration::kUnaffected);
    EXPECT_EQ(step->migrateWithDictionary(moveTo).kind, VKRecoveryStep::Migration::kChangedInPlace);
    EXPECT_EQ(std::dynamic_pointer_cast<VKRecoveryDeviceStep>(step)->deviceID(), fresh);
  }
  // These keep the id they were made with, MXRFinalizeQS included although its id is a Bluetooth
  // one too.
  for (const VKRecoveryStepRef& step :
       std::vector<VKRecoveryStepRef>{VKRecoveryStepMXRFinalizeQS::initWithPairedBluetoothDeviceID(bt),
                                      VKRecoveryStepDeletePairingStore::initWithPairedVKDeviceID(bt),
                                      VKRecoveryStepBackup::initWithPairedVKDeviceID(bt), VKRecoveryStepDeleteAccounts::create()})
    EXPECT_FALSE(step->implements_migrateWithDictionary()) << step->className();
}

TEST(VKRecoveryStepsIdentityTest, AnOldRecoveryFileMigratesToTheQuickSwitchSteps) {
  platform::testing::TaskEnvironment env;
  platform::testing::TempDir dir;
  platform::testing::LogCapture log;
  const UUID fresh = UUID::random();
  auto old = VKRecoveryManager::initWithPath(dir.file("old.archive"), VKStateMachineFacilities::inForce());
  // Neither of these two carries an id. The quick-switch steps that take their place get it from
  // the migration.
  old->addRecoveryStep(VKRecoveryStepMXRFinalize::create());
  old->addRecoveryStep(VKRecoveryStepMXRUnpairStart::create());
  platform::ErrorRef error;
  // Archives the manager in memory rather than reading its path, so decoding can go through the
  // allowed class and stepTable() directly.
  auto bytes = platform::KeyedArchiver::archivedDataWithRootObject(old, &error);
  ASSERT_TRUE(bytes);
  auto loaded = platform::KeyedUnarchiver::unarchivedObjectOfClass<VKRecoveryManager>(VKRecoveryManager::kClassName,
                                                                                     *bytes, &error, stepTable());
  ASSERT_TRUE(loaded) << (error ? error->description() : "");
  EXPECT_TRUE(loaded->shouldMigrateRecoveryManagerQS());
  loaded->migrateRecoveryManagerQSWithBTUUID(fresh);
  std::vector<std::string> after;
  for (const auto& s : loaded->recoverySteps()) after.push_back(s->description());
  // The class names change, so these are new objects and not altered ones; each stands at the
  // position of the step it replaces.
  EXPECT_EQ(after, (std::vector<std::string>{"VKRecoveryStepMXRFinalizeQS btID:" + fresh.string(),
                                             "VKRecoveryStepMXRUnpairStartQS btID:" + fresh.string()}));
  // Once migrated, offering the same UUID again changes nothing.
  EXPECT_EQ(loaded->recoverySteps()[1]->migrateWithDictionary(
                {{platform::Value("bluetoothUUID"), platform::Value(fresh)}}).kind,
            VKRecoveryStep::Migration::kUnaffected);
  // Drains the queues while the directory and the log capture still exist.
  env.runUntilIdle();
}

// Runs single steps, and at the end a whole manager, against simulated radio, phone, accounts,
// secure element and eco mode. Steps started alone report to operation_, which counts the reports.
class VKRecoveryStepsTest : public ::testing::Test {
 protected:
  VKRecoveryStepsTest() {
    dir_.usePlatformDirectories();
    // The simulated radio must be in place before a step makes its Bluetooth manager.
    platform::bluetooth::Stack::install(air_);
  }
  // Drains first and uninstalls second, so that work still queued finds the simulated radio.
  ~VKRecoveryStepsTest() override {
    env_.runUntilIdle();
    platform::bluetooth::Stack::install(nullptr);
  }
  // Only the operation names, in call order and for the whole test; device and timeout have to be
  // read from localPairingCalls() itself.
  std::vector<std::string> mxrCalls() {
    std::vector<std::string> out;
    for (const auto& call : phone_->localPairingCalls()) out.push_back(call.operation);
    return out;
  }

  // First member, so last destroyed: the simulators below may still need its queues while they go.
  platform::testing::TaskEnvironment env_;
  platform::testing::TempDir dir_;
  platform::testing::LogCapture log_;
  std::shared_ptr<platform::bluetooth::sim::Air> air_ = platform::bluetooth::sim::Air::create();
  std::shared_ptr<platform::mxr::sim::Phone> phone_ = platform::mxr::sim::Phone::create();
  platform::ecomode::sim::SimulatedEcoModeShell ecoMode_;
  std::shared_ptr<platform::accounts::sim::SimulatedAccountStore> accounts_ =
      platform::accounts::sim::SimulatedAccountStore::create();
  // Built from accounts_, and secureElement_ refers into it, so these three have to stay in this
  // order.
  StateMachineTestObjects stateMachine_{accounts_};
  platform::secureelement::sim::SimulatedSecureElementService& secureElement_ = stateMachine_.secureElement();
  std::shared_ptr<RecordingStepOperation> operation_ = std::make_shared<RecordingStepOperation>();
  // Random for each test, so a step that used a fixed or foreign id would not match.
  const UUID bt_ = UUID::random();
};

TEST_F(VKRecoveryStepsTest, StepsThatOnlyLogOrOrderEndInStart) {
  struct Case {
    VKRecoveryStepRef step;
    // Null where the step is not expected to log a particular message.
    const char* log;
  } cases[] = {
      {VKRecoveryStepNuvariDeletePaymentCards::create(), "VKRecovery: Nuvari card deletion not implemented on wobbet or simulator"},
      {VKRecoveryStepDeletePairingStore::initWithPairedVKDeviceID(bt_),
       "VKRecovery: Deletion of pairing store not implemented on watch or simulator"},
      {VKRecoveryStepTriggerHealthSync::create(), nullptr},
      {VKRecoveryStepBackup::initWithPairedVKDeviceID(bt_), nullptr},
      {VKRecoveryStepMXRUnpairStart::create(), nullptr},
      {VKRecoveryStepMXRFinalize::create(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step->className());
    EXPECT_EQ(c.step->start(operation_), 0);
    if (c.log) {
      EXPECT_TRUE(log_.contains(c.log));
    }
  }
  env_.runUntilIdle();
  // A step that answers 0 must not report as well, or it would end twice.
  EXPECT_EQ(operation_->reports, 0) << "returning 0 is their report";
  // The two deprecated steps are among the cases, so this shows that they no longer touch the
  // pairing at all.
  EXPECT_TRUE(mxrCalls().empty());
}

TEST_F(VKRecoveryStepsTest, MXRUnpairDeletesThenStopsThenUnpairsAndWaitsForTheDeleteAtMost120Seconds) {
  // Holds back the completion of the delete, so the step has to live through its own wait.
  phone_->holdLocalPairing("delete", true);
  auto step = VKRecoveryStepMXRUnpair::initWithPairedBluetoothDeviceID(bt_);
  // The time limit handed to the manager, here as long as the step's own wait for the delete.
  EXPECT_EQ(step->start(operation_), 120);
  env_.runUntilIdle();
  EXPECT_EQ(mxrCalls(), std::vector<std::string>{"delete"});
  // One second short of the wait: neither the stop nor the unpair may have been sent.
  env_.advance(119);
  EXPECT_EQ(mxrCalls(), std::vector<std::string>{"delete"});
  // Brings the clock to 120.5 s, just past the wait. The step gives up on the delete, sends the
  // other two calls and reports once.
  env_.advance(1.5);
  EXPECT_EQ(mxrCalls(), (std::vector<std::string>{"delete", "stop", "unpair"}));
  EXPECT_EQ(operation_->reports, 1);
  for (const auto& call : phone_->localPairingCalls()) EXPECT_EQ(call.device, bt_);

  // Errors are logged, and the step still ends.
  phone_->holdLocalPairing("delete", false);
  // Now the delete answers but both later calls fail. Cleaning up goes as far as it can, and an
  // error must not keep the step from reporting.
  phone_->failNextLocalPairing("stop", platform::Error::make("mxr", 3));
  phone_->failNextLocalPairing("unpair", platform::Error::make("mxr", 4));
  // A new counter, because operation_ already holds the report of the first start; the step object
  // itself can be started again.
  auto again = std::make_shared<RecordingStepOperation>();
  step->start(again);
  env_.runUntilIdle();
  EXPECT_EQ(again->reports, 1);
  EXPECT_TRUE(log_.contains("VKRecovery: VKRecoveryStepMXRUnpair: Calling MXRLocalPairingUnpairForDevice("));
}

TEST_F(VKRecoveryStepsTest, UnpairStartThenFinalDeregistrationAndFinalizeStopsThenUnpairs) {
  auto startQS = VKRecoveryStepMXRUnpairStartQS::initWithPairedBluetoothDeviceID(bt_);
  EXPECT_EQ(startQS->start(operation_), 50);
  env_.runUntilIdle();
  EXPECT_EQ(mxrCalls(), (std::vector<std::string>{"unpairStart", "finalDeregister"}));
  // Index 1 is the final deregistration, whose own 30 s limit fits inside the 50 s the step asks
  // for.
  EXPECT_EQ(phone_->localPairingCalls()[1].timeoutSeconds, 30);
  EXPECT_EQ(operation_->reports, 1);
  EXPECT_TRUE(log_.contains("VKRecovery: MXRTriggerFinalDeregister complete!"));

  auto finalize = VKRecoveryStepMXRFinalizeQS::initWithPairedBluetoothDeviceID(bt_);
  auto second = std::make_shared<RecordingStepOperation>();
  // Set before the start, as it applies to the next stop only; the unpair after it must still be
  // sent.
  phone_->failNextLocalPairing("stop", platform::Error::make("mxr", 3));
  EXPECT_EQ(finalize->start(second), 100);
  env_.runUntilIdle();
  // The list keeps growing over the test: the first two calls belong to the start step, the last
  // two to the finalize step.
  EXPECT_EQ(mxrCalls(), (std::vector<std::string>{"unpairStart", "finalDeregister", "stop", "unpair"}));
  EXPECT_EQ(second->reports, 1) << "a failed stop still goes on to the unpair";
}

// Follows the step through its waits: for the radio, for the peer's confirmation, and then for
// none at all when the peer is unknown.
TEST_F(VKRecoveryStepsTest, UnpairBluetoothWaitsForPowerAndEndsOnlyForItsOwnPeer) {
  const UUID other = UUID::random();
  air_->addPairedPeer(other);
  air_->addPairedPeer(bt_);
  // Requests are accepted but not confirmed, so the moment between asking and being unpaired can
  // be examined.
  air_->setConfirmsUnpairs(false);
  air_->setPowerState(platform::bluetooth::ManagerState::PoweredOff);
  auto step = VKRecoveryStepUnpairBluetooth::initWithPairedBluetoothDeviceID(bt_);
  EXPECT_EQ(step->start(operation_), 60);
  env_.runUntilIdle();
  EXPECT_TRUE(air_->unpairRequests().empty()) << "nothing before the radio is on";
  air_->setPowerState(platform::bluetooth::ManagerState::PoweredOn);
  env_.runUntilIdle();
  // Two peers are paired, and only the step's own may be asked for.
  EXPECT_EQ(air_->unpairRequests(), std::vector<UUID>{bt_});
  EXPECT_EQ(operation_->reports, 0) << "the unpair is not confirmed yet";

  // Another peer's unpair is not this step's.
  air_->setConfirmsUnpairs(true);
  // Started while the first step still waits, so both listen when the other peer's confirmation
  // arrives. Only the step for that peer may end.
  auto otherStep = VKRecoveryStepUnpairBluetooth::initWithPairedBluetoothDeviceID(other);
  auto otherOperation = std::make_shared<RecordingStepOperation>();
  otherStep->start(otherOperation);
  env_.runUntilIdle();
  EXPECT_EQ(otherOperation->reports, 1);
  EXPECT_EQ(operation_->reports, 0);
  // Neither the missing confirmation nor the finished one releases the Bluetooth manager; that
  // takes invalidate() on each step.
  step->invalidate();
  otherStep->invalidate();

  // No paired peer of that id: done at once.
  auto unknown = VKRecoveryStepUnpairBluetooth::initWithPairedBluetoothDeviceID(UUID::random());
  auto third = std::make_shared<RecordingStepOperation>();
  // No unpair event could ever arrive for an unpaired id, so waiting would only run into the 60 s
  // limit.
  unknown->start(third);
  env_.runUntilIdle();
  EXPECT_EQ(third->reports, 1);
  unknown->invalidate();
  // Counts over all three steps, the one that never ended included.
  EXPECT_EQ(air_->livePeripheralManagerCount(), 0u) << "invalidate drops the manager";
}

TEST_F(VKRecoveryStepsTest, VelmoraResetEndsWithTheDeletionOrAtOnceWhenTheRequestFails) {
  using Script = platform::secureelement::sim::SimulatedSecureElementService::DeletionScript;
  struct Case {
    // As the rows show, the flags say in order whether the request succeeds, whether an end is
    // reported, and whether the deletion succeeds.
    Script script;
    // 0 in the last row: the request went through but no end comes, so the step stays open and
    // would be ended by its 750 s limit.
    int reports;
    const char* log;
  } cases[] = {
      {{true, true, true}, 1, "VKRecovery: Deletion of applets finished with success\n"},
      {{true, true, false}, 1, "VKRecovery: Deletion of applets finished with failure\n"},
      {{false, false, false}, 1, "completion handler invoked (success 0)"},
      {{true, false, false}, 0, "completion handler invoked (success 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    log_.clear();
    secureElement_.setDeletionScript(c.script);
    auto step = VKRecoveryStepVelmoraReset::create();
    // Has to come before start(), so that the step talks to this fixture's secure element.
    step->useFacilities(stateMachine_.facilities());
    auto operation = std::make_shared<RecordingStepOperation>();
    EXPECT_EQ(step->start(operation), 750);
    env_.runUntilIdle();
    EXPECT_EQ(operation->reports, c.reports);
    EXPECT_TRUE(log_.contains(c.log));
    // In this simulation progress arrives only together with an end, so the two rows without one
    // must not log any.
    EXPECT_EQ(log_.contains("VKRecovery: Deletion of applets progress updated: 50.0% complete"), c.script.reportsEnd);
    // The observer is still there even after the step has reported; invalidate() is what removes
    // it, so every row must call it before the next one counts.
    EXPECT_EQ(secureElement_.observerCount(), 1u);
    step->invalidate();
    EXPECT_EQ(secureElement_.observerCount(), 0u);
  }
  // Looks back over the requests of all rows at once.
  for (const auto& r : secureElement_.requests()) EXPECT_NE(r, "markAll+auth") << "no external authorisation";
}

TEST_F(VKRecoveryStepsTest, ResetNVRAMAsksTheEcoModeClientWhenOneCanBeMade) {
  auto step = VKRecoveryStepResetNVRAM::create();
  // With a client the work goes on after start(), hence a 10 s limit and a later report.
  EXPECT_EQ(step->start(operation_), 10);
  env_.runUntilIdle();
  EXPECT_EQ(operation_->reports, 1);
  EXPECT_TRUE(log_.contains("VKRecovery: NVRAM reset finished"));
  step->invalidate();

  // Without a client there is nothing to wait for: start() answers 0, which ends the step, and no
  // report may follow.
  ecoMode_.setAvailable(false);
  auto none = std::make_shared<RecordingStepOperation>();
  EXPECT_EQ(VKRecoveryStepResetNVRAM::create()->start(none), 0);
  env_.runUntilIdle();
  EXPECT_EQ(none->reports, 0);
}

TEST_F(VKRecoveryStepsTest, DisableDaemonsEndsWhetherOrNotTheHelperCanBeReached) {
  VKRootCommander::prefs()->setObject_forKeyedSubscript(platform::Value(int64_t{2}), VKRootCommander::kDaemonsEnabledKey);
  auto helper = FakeRootHelper::create();
  // Makes the helper reachable within this process, so the step's call arrives at the fake.
  helper->publishLocally();
  auto step = VKRecoveryStepDisableDaemons::create();
  EXPECT_EQ(step->start(operation_), 10);
  env_.runUntilIdle();
  EXPECT_EQ(operation_->reports, 1);
  ASSERT_EQ(helper->calls().size(), 1u);
  // The request has to be the one that turns the daemons off, not merely any call.
  EXPECT_EQ(helper->calls()[0].arguments.get("enable")->asBool(), false);

  // Unreachable helper: still done.
  helper->unpublish();
  VKRootCommander::prefs()->setObject_forKeyedSubscript(platform::Value(int64_t{2}), VKRootCommander::kDaemonsEnabledKey);
  auto second = std::make_shared<RecordingStepOperation>();
  step->start(second);
  env_.runUntilIdle();
  EXPECT_EQ(second->reports, 1);
  // Lets go of the helper while the queues still run, then drains whatever its release has set
  // off.
  helper.reset();
  env_.runUntilIdle();
}

TEST_F(VKRecoveryStepsTest, DeleteAccountsSignsOutThroughTheSharedManager) {
  accounts_->insertAccount(platform::accounts::Account::create(
      std::make_shared<platform::accounts::AccountType>("com.orvix.account.Test"), "a"));
  auto step = VKRecoveryStepDeleteAccounts::create();
  EXPECT_EQ(step->start(operation_), 60);
  env_.runUntilIdle();
  // Signing out is followed by a settling time; the extra 0.1 s puts the clock just past it,
  // before the report is checked.
  env_.advance(VKAccountsManager::kKillSettleSeconds + 0.1);
  EXPECT_EQ(operation_->reports, 1);
  EXPECT_TRUE(accounts_->allAccounts().empty());
}

// Puts real steps, manager and simulators together. The order of adding differs from the order of
// work, so the dependencies have to produce the right sequence.
TEST_F(VKRecoveryStepsTest, AWholeRunUndoesEverythingInDependencyOrderAndEmptiesTheList) {
  VKRootCommander::prefs()->setObject_forKeyedSubscript(platform::Value(int64_t{2}), VKRootCommander::kDaemonsEnabledKey);
  auto helper = FakeRootHelper::create();
  helper->publishLocally();
  auto& erase = stateMachine_.deviceErase();
  air_->addPairedPeer(bt_);
  platform::mxr::DeviceFacts facts;
  facts.uuid = bt_;
  // The device must be nearby and connected for the phone to be told of the unpair.
  facts.isDefaultPairedDevice = facts.nearby = facts.connected = true;
  phone_->addDevice(facts);
  phone_->setAccounts({platform::mxr::Account{"account-1", "user@example.org", true}});
  // Answers each such message with an empty response under its own identifier. Without an answer
  // the remote unpair could not log the response that the order check below looks for.
  phone_->onRequest(kVKRemoteObjectClassDServiceName, 1,
                    [](platform::mxr::sim::Phone& phone, const platform::mxr::sim::SentMessage& message) {
                      phone.sendResponse(kVKRemoteObjectClassDServiceName, 1, {}, message.identifier);
                    });
  accounts_->insertAccount(platform::accounts::Account::create(
      std::make_shared<platform::accounts::AccountType>("com.orvix.account.Test"), "a"));

  auto manager = VKRecoveryManager::initWithPath(dir_.file("recovery/Recovery.archive"), stateMachine_.facilities());
  auto obliterate =
      VKRecoveryStepObliterate::initWithDeviceRegistryStatePath(dir_.file("registry"), stateMachine_.facilities());
  // Set before the step is added, while the decision to erase follows only after all steps are
  // listed.
  obliterate->setPreserveESimEnabled();
  // Added in the order pairing would add them.
  for (const VKRecoveryStepRef& step : std::vector<VKRecoveryStepRef>{
           VKRecoveryStepResetNVRAM::create(), VKRecoveryStepVelmoraReset::create(), obliterate,
           VKRecoveryStepRemoteUnpair::initWithAdvertisedName_andPairedBluetoothDeviceID("Watch", bt_),
           VKRecoveryStepMXRUnpair::initWithPairedBluetoothDeviceID(bt_),
           VKRecoveryStepMXRUnpairStartQS::initWithPairedBluetoothDeviceID(bt_),
           VKRecoveryStepUnpairBluetooth::initWithPairedBluetoothDeviceID(bt_),
           VKRecoveryStepDeletePairingStore::initWithPairedVKDeviceID(UUID::random()),
           VKRecoveryStepDeleteAccounts::create(), VKRecoveryStepDisableDaemons::create(),
           VKRecoveryStepTriggerHealthSync::create(), VKRecoveryStepNuvariDeletePaymentCards::create()})
    manager->addRecoveryStep(step);
  // Changes the object after it was handed to the manager; the single obliteration expected below
  // shows that the run sees the change.
  obliterate->setObliterationEnabled();  // an unpair decides to erase
  manager->recover();
  // Advances second by second and stops as soon as the list is empty and the run is over. The
  // bound of 800 s lies above the longest limit seen here, 750 s, and keeps a stuck run from
  // looping forever.
  for (int i = 0; i < 800 && (manager->containsSteps() || manager->isRecoveryActive()); ++i) env_.advance(1);
  env_.runUntilIdle();
  EXPECT_FALSE(manager->containsSteps());
  EXPECT_FALSE(manager->isRecoveryActive());
  // The messaging-service unpair starts first, the phone is told, and the local pairing
  // goes last.
  EXPECT_EQ(mxrCalls(), (std::vector<std::string>{"unpairStart", "finalDeregister", "allowTrafficClasses",
                                                  "unpairStart", "delete", "stop", "unpair"}));
  // The phone is told exactly once.
  EXPECT_EQ(phone_->received(kVKRemoteObjectClassDServiceName).size(), 1u);
  EXPECT_EQ(air_->unpairRequests(), std::vector<UUID>{bt_});
  EXPECT_TRUE(accounts_->allAccounts().empty());
  EXPECT_EQ(helper->operations().size(), 1u);
  EXPECT_EQ(ecoMode_.requests(), (std::vector<std::string>{"create", "eraseSettings"}));
  // An assertion, because the order checks below only mean something if the erase took place.
  ASSERT_EQ(erase.obliterations().size(), 1u);
  // The erase comes after the phone was told and the daemons were disabled.
  auto lines = log_.lines();
  // Gives the index of the first line with the text, or the number of lines if there is none. A
  // missing first event therefore counts as latest and fails the comparison.
  auto at = [&](const std::string& text) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return i;
    return lines.size();
  };
  EXPECT_LT(at("VKRecovery: Unpair message response received"), at("Triggering obliteration"));
  EXPECT_LT(at("disabling VeskLaunchDaemons"), at("Triggering obliteration"));
  // Every step has to end by its own report or answer; a run that only emptied its list through
  // timeouts would not pass.
  EXPECT_FALSE(log_.contains("Timeout on step"));
  EXPECT_FALSE(log_.contains("step start timed out"));
  // Released before the fixture is torn down, and drained while the simulators are still there.
  helper.reset();
  env_.runUntilIdle();
}

}  // namespace
