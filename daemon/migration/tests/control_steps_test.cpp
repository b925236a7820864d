/*
 * Checks what the saga's control steps do going forward and in rollback, with recording fakes in
 * place of services they call. A test typically puts its fake in the service registry, starts a
 * slip whose entry names the step's class and operands, then reads the fake, the entry's errors
 * and the slip. Where rollback matters, a failing() entry follows the step, and its failure makes
 * the slip walk back and undo the step. StepFixture supplies the registry, the environment and the
 * slip's queue.
 */
#include <gtest/gtest.h>

#include "daemon/statemachine/testing/RecordingStateMachineDelegate.h"

#include "daemon/bluetooth/EPVeskRegistryStatusCodeElection.h"
#include "daemon/bluetooth/tests/test_support.h"
#include "daemon/foundation/VKRootCommander.h"
#include "daemon/migration/EPSagaServiceNames.h"
#include "daemon/migration/EPSagaTransactionCheckIfVeskRegistryIsBusy.h"
#include "daemon/migration/EPSagaTransactionCreateUnpairTriggerFile.h"
#include "daemon/migration/EPSagaTransactionMigrateRecoveryManager.h"
#include "daemon/migration/EPSagaTransactionSetDaemonsEnabled.h"
#include "daemon/migration/EPSagaTransactionStepClasses.h"
#include "daemon/migration/EPSagaTransactionSuspendStateMachine.h"
#include "daemon/migration/EPSagaTransactionSwitchToCheckState.h"
#include "daemon/migration/EPSagaTransactionUnpairBluetoothDevice.h"
#include "daemon/migration/tests/step_test_support.h"
#include "daemon/statemachine/VKRecoveryManager.h"
#include "daemon/statemachine/VKRecoveryStepKinds.h"
#include "daemon/statemachine/VKRecoveryStepUnpairBluetooth.h"
#include "platform/bluetooth/sim/air.h"

namespace {

using steptest::StepFixture;

const platform::UUID kOldPhone = *platform::UUID::fromString("0D0D0D0D-1111-4222-8333-444444444444");
const platform::UUID kNewPhone = *platform::UUID::fromString("0E0E0E0E-1111-4222-8333-444444444444");

EPSagaOperandRef flag(bool value) { return EPSagaOperandNumber::initWithNumber(platform::Value(value)); }

// Records each enable request in order and reports `error` as its outcome; a null error means
// success.
class DaemonsCommander : public VKRootCommander {
 public:
  std::vector<bool> enables;
  platform::ErrorRef error;
  void enableVeskDaemonsWithBool_withQueue_withCompletion(bool enable, platform::DispatchQueueRef queue,
                                                          ErrorCompletion completion) override {
    enables.push_back(enable);
    // The completion comes through the queue, after the call has returned, so the step has to wait
    // for it. The error is copied at the time of the call.
    queue->async([completion, e = error] { completion(e); });
  }
};

// Records the events the machine hands its owner, without delivering them.
class MachineOwner : public RecordingStateMachineDelegate {
 public:
  // The completion is dropped without being run; no test here waits for it.
  void notifyStateChangedWithCompletion(std::function<void()>) override {}
  VKRecoveryManagerRef sharedRecoveryManager() override { return nullptr; }
  void processEvent(const std::string& event) override { events.push_back(event); }
  std::vector<std::string> events;
};

// The two sides are independent: a write is recorded but does not change doesNotExist, which the
// test sets itself.
class TriggerFile : public VKCreateUnpairTriggerFile {
 public:
  void createUnpairTriggerFile(bool create) override { writes.push_back(create); }
  bool unpairTriggerFileDoesNotExist() override { return doesNotExist; }
  std::vector<bool> writes;
  bool doesNotExist = false;
};

// Counts commits, so a test can tell one from none or several.
class Migrator : public EPPhoneMigrationCommitting {
 public:
  void phoneMigrationCommitted() override { ++commits; }
  int commits = 0;
};

// Ignores the outcome; it exists because the election is created with a delegate.
class ElectionListener : public EPVeskRegistryStatusCodeElectionDelegate {
 public:
  void statusCodeManager_electionOutcomeChanged(const std::shared_ptr<EPVeskRegistryStatusCodeElection>&,
                                                uint32_t) override {}
};

class ControlStepsTest : public StepFixture {
 protected:
  // A machine resting in "paired" with a recording owner, offered to the steps as the state
  // machine service.
  VKStateMachineRef offerPairedMachine() {
    auto machine = VKStateMachine::create();
    machine->setDelegate(machineOwner);
    machine->state()->setCurrentStateName("paired");
    services->addService_forName<VKStateMachine>(machine, EPSagaStepServiceName::kStateMachine);
    return machine;
  }

  // gtest builds a new fixture for each test, so the recorded events start empty.
  std::shared_ptr<MachineOwner> machineOwner = std::make_shared<MachineOwner>();
};

// Compares each listed descriptor with what the shared table finds under its name, then pins which
// steps can't be rolled back.
TEST_F(ControlStepsTest, StepClassesAreInTheSharedTable) {
  EPSagaTransactionRegisterStepClasses();
  for (const auto* cls : EPSagaTransactionStepClasses()) {
    const auto* found = EPTransactionClassTable::shared().find(cls->name);
    // Stops the test here, since the next lines dereference the result.
    ASSERT_NE(found, nullptr) << cls->name;
    EXPECT_EQ(found->canRollback, cls->canRollback);
    // The object made must report the name it was found under, or a lookup by name would build
    // some other class.
    EXPECT_EQ(found->make()->className(), cls->name);
  }
  EXPECT_FALSE(EPSagaTransactionUnpairBluetoothDevice::kClass.canRollback);
  EXPECT_FALSE(EPSagaTransactionMigrateRecoveryManager::kClass.canRollback);
  EXPECT_TRUE(EPSagaTransactionSuspendStateMachine::canRollback());
  // This class has a name and can roll back, yet it is not registered, so the lookup finds
  // nothing.
  EXPECT_EQ(EPTransactionClassTable::shared().find(EPSagaTransactionSuspendStateMachine::kClassName), nullptr);
}

// Each case runs the step forward and then back. With value false the commander sees off, then on,
// and the redelivery belongs to the rollback; with true it sees on, then off, and the redelivery
// belongs to the forward run. Either way there is exactly one.
TEST_F(ControlStepsTest, SetDaemonsEnabledRedeliversWheneverItHasJustEnabledAndNeverFails) {
  struct Case {
    bool value;
    bool helperFails;
    std::vector<bool> expectedEnables;  // forward, then rollback
    size_t expectedRedeliveries;
  };
  const std::vector<Case> cases = {
      {false, false, {false, true}, 1},  // off going forward, on again in the rollback
      {true, false, {true, false}, 1},   // on going forward only
      {false, true, {false, true}, 1},   // the helper's error changes nothing
  };
  startPhone();
  openClassD();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.value << c.helperFails);
    // A new commander for each case replaces the last one in the registry, so its record holds
    // this case's calls alone.
    auto commander = std::make_shared<DaemonsCommander>();
    if (c.helperFails) commander->error = steptest::testError();
    services->addService_forName<VKRootCommander>(commander, EPSagaServiceNameVKRootCommander);
    const auto opsBefore = localPairingOperations();
    // The operations log keeps growing over the cases, so redeliveries are counted as a difference
    // from this starting value.
    const auto before = static_cast<size_t>(std::count(opsBefore.begin(), opsBefore.end(), "redeliver"));
    auto step = entry("disableDaemons", EPSagaTransactionSetDaemonsEnabled::kClass, {{"setDaemonsEnabled", flag(c.value)}});
    auto slip = start({step, failing()});
    ASSERT_TRUE(completed(slip));
    EXPECT_EQ(commander->enables, c.expectedEnables);
    // Checked on the entry and not on the slip, which fails in each case because of failing().
    EXPECT_TRUE(step->errors().empty());
    auto ops = localPairingOperations();
    EXPECT_EQ(static_cast<size_t>(std::count(ops.begin(), ops.end(), "redeliver")) - before, c.expectedRedeliveries);
  }
}

TEST_F(ControlStepsTest, SwitchToCheckStateParksTheMachineAndItsRollbackReleasesIt) {
  auto machine = offerPairedMachine();

  // Holds the failing entry open, so the machine can be examined after the step has run forward
  // and before its rollback begins.
  sagatest::Script::current().hold = {"fail"};
  auto step = entry("switchToCheckState", EPSagaTransactionSwitchToCheckState::kClass,
                    {{"shouldSwitchToCheckState", flag(true)}});
  auto slip = start({step, failing()});
  EXPECT_EQ(machine->state()->currentStateName(), std::optional<std::string>("migrationCheckState"));
  ASSERT_NE(machine->puppetDelegate(), nullptr);
  EXPECT_EQ(machine->puppetDelegate()->className(), "EPSagaTransactionSwitchToCheckState");
  // While parked, the machine hands its events to the step as puppet delegate, so the owner's
  // record must stay empty.
  VKQueue::registryDaemonQueue()->dispatchAsync([machine] { machine->processEvent("someEvent"); });  // ignored by the step
  env.runUntilIdle();
  EXPECT_TRUE(machineOwner->events.empty());
  // The expected text stops at "0x" because the address after it differs from run to run.
  EXPECT_TRUE(logs.contains("EPSagaTransactionSwitchToCheckState: switchToMigrationCheckState:YES stateMachine:0x"));

  auto& held = sagatest::Script::current().held;
  // Guards held[0] below: exactly one entry must be waiting.
  ASSERT_EQ(held.size(), 1u);
  // Lets the held entry report its failure, on the slip's queue, which sets off the rollback.
  steptest::onQueue(env, queue, [&] { held[0].first->report(); });
  ASSERT_TRUE(completed(slip));
  EXPECT_EQ(machine->puppetDelegate(), nullptr);
  // The owner sees just the event sent by the rollback; "someEvent" from the parked time is not
  // delivered late.
  EXPECT_EQ(machineOwner->events, std::vector<std::string>{"migrationJumpToCompatibilityUpdateState"});
}

// A step belongs to its slip's queue: begun, undone or called back from anywhere else it would
// race the slip's walk, so it stops the process naming itself and the entry.
TEST_F(ControlStepsTest, AStepEnteredOffItsSlipsQueueStopsTheProcess) {
  // This style re-executes the test binary for each death check instead of merely forking, which
  // matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Puts an entry of the class on a slip bound to the test's queue, without starting it. The slip
  // is returned too, so the caller can hold it while using the entry.
  const auto onSlip = [&](const EPTransactionClass& cls) {
    auto e = entry("step", cls);
    auto slip = EPRoutingSlip::initWithRoutingSlipEntries({e});
    slip->setQueue(queue);
    return std::make_pair(e, slip);
  };
  for (const auto& cls : {EPSagaTransactionCheckIfVeskRegistryIsBusy::kClass,
                          EPSagaTransactionCreateUnpairTriggerFile::kClass,
                          EPSagaTransactionUnpairBluetoothDevice::kClass}) {
    const std::string owner(cls.name);
    SCOPED_TRACE(owner);
    const auto placed = onSlip(cls);
    const auto& e = placed.first;
    // Called straight from the test's own thread and not through onQueue(), which is what the step
    // must refuse. The expected text starts with the class name, so each step has to name itself.
    EXPECT_DEATH(cls.make()->beginTransactionWithRoutingSlipEntry_serviceRegistry(e, services),
                 owner + "::beginTransactionWithRoutingSlipEntry_serviceRegistry: must run on queue");
    EXPECT_DEATH(cls.make()->beginRollbackWithRoutingSlipEntry_serviceRegistry(e, services),
                 owner + "::beginRollbackWithRoutingSlipEntry_serviceRegistry: must run on queue");
  }

  const auto placed = onSlip(EPSagaTransactionSwitchToCheckState::kClass);
  const auto e = placed.first;
  auto step = std::static_pointer_cast<EPSagaTransactionSwitchToCheckState>(
      EPSagaTransactionSwitchToCheckState::kClass.make());
  // Begun on the right queue first, so that the direct call below is the one made from the wrong
  // place.
  steptest::onQueue(env, queue, [&] { step->beginTransactionWithRoutingSlipEntry_serviceRegistry(e, services); });
  EXPECT_DEATH(step->switchToMigrationCheckState_stateMachine(false, nullptr),
               "EPSagaTransactionSwitchToCheckState::switchToMigrationCheckState_stateMachine: must run on queue");
}

// Asking to leave the check state is harmless for a machine that never entered it: no event
// reaches the owner and "paired" stays.
TEST_F(ControlStepsTest, SwitchToConfigureStateLeavesAMachineThatIsNotParkedAlone) {
  auto machine = offerPairedMachine();
  auto step = entry("switchToConfigureState", EPSagaTransactionSwitchToCheckState::kClass,
                    {{"shouldSwitchToCheckState", flag(false)}});
  auto slip = start({step});
  ASSERT_TRUE(completed(slip));
  EXPECT_FALSE(slip->didFail());
  EXPECT_TRUE(machineOwner->events.empty());
  EXPECT_EQ(machine->state()->currentStateName(), std::optional<std::string>("paired"));

  // Without a machine both directions do nothing and succeed.
  services->addService_forName<VKStateMachine>(nullptr, EPSagaStepServiceName::kStateMachine);
  auto lone = start({entry("switchToCheckState", EPSagaTransactionSwitchToCheckState::kClass,
                           {{"shouldSwitchToCheckState", flag(true)}}),
                     failing()});
  EXPECT_TRUE(completed(lone));
  // The slip as a whole fails because of failing(), so the step's own success shows in its empty
  // error list.
  EXPECT_TRUE(lone->entries()[0]->errors().empty());
}

TEST_F(ControlStepsTest, MigrateRecoveryManagerMovesDeviceStepsToTheNewPhone) {
  auto manager =
      VKRecoveryManager::initWithPath(dir.file("RecoveryManager.archive"), VKStateMachineFacilities::inForce());
  manager->addRecoveryStep(VKRecoveryStepUnpairBluetooth::initWithPairedBluetoothDeviceID(kOldPhone));
  services->addService_forName<VKRecoveryManager>(manager, EPSagaStepServiceName::kRecoveryManager);
  // Reads the device of the single recovery step. at(0) throws on an empty list, where an index
  // would be undefined behaviour.
  auto deviceOfFirstStep = [&] {
    auto steps = manager->recoverySteps();
    EXPECT_EQ(steps.size(), 1u);
    return std::dynamic_pointer_cast<VKRecoveryDeviceStep>(steps.at(0))->deviceID();
  };

  // No identifier: nothing changes, and the step does not fail.
  auto without = start({entry("migrateRecoveryManager", EPSagaTransactionMigrateRecoveryManager::kClass)});
  EXPECT_FALSE(without->didFail());
  EXPECT_EQ(deviceOfFirstStep(), kOldPhone);

  auto step = entry("migrateRecoveryManager", EPSagaTransactionMigrateRecoveryManager::kClass,
                    {{"tanDrelID", EPSagaOperandUUID::initWithUUID(kNewPhone)}});
  // The failing entry forces a rollback after the move, so the checks below see the state after
  // both directions.
  auto slip = start({step, failing()});
  ASSERT_TRUE(completed(slip));
  EXPECT_TRUE(step->errors().empty());  // its rollback records nothing either
  // Still the new phone: the rollback does not move the recovery step back, in line with the
  // class's canRollback being false.
  EXPECT_EQ(deviceOfFirstStep(), kNewPhone);
}

TEST_F(ControlStepsTest, UnpairBluetoothDeviceUnpairsTheOldPhoneAndCannotRollBack) {
  auto air = platform::bluetooth::sim::Air::create();
  // The simulated air becomes the Bluetooth stack for this test, so the unpairing acts on the
  // peers added below.
  platform::bluetooth::Stack::install(air);
  theFactory(env);
  air->addPairedPeer(kOldPhone);
  // A second paired phone shows that just the one named by the operand is removed.
  air->addPairedPeer(kNewPhone);

  auto step = entry("unpairBluetooth", EPSagaTransactionUnpairBluetoothDevice::kClass,
                    {{"tanDrelID", EPSagaOperandUUID::initWithUUID(kOldPhone)}});
  auto slip = start({step});
  ASSERT_TRUE(completed(slip));
  EXPECT_FALSE(slip->didFail());
  EXPECT_EQ(air->pairedPeers(), std::set<platform::UUID>{kNewPhone});

  // Without an identifier it succeeds at once; its rollback always fails.
  auto lone = entry("unpairBluetooth", EPSagaTransactionUnpairBluetoothDevice::kClass);
  // Going forward there is nothing to unpair and the step succeeds; the failure of the next entry
  // then calls the rollback that can't be done.
  auto failed = start({lone, failing()});
  ASSERT_TRUE(completed(failed));
  // The text reads domain, code and description, joined by colons: the step's own domain, 0 and
  // "Unable to rollback".
  EXPECT_EQ(errorTexts(lone), std::vector<std::string>{
                                  "com.orvix.veskregistry.saga.EPSagaTransactionUnpairBluetoothDevice:0:Unable to rollback"});
  EXPECT_EQ(air->pairedPeers(), std::set<platform::UUID>{kNewPhone});
  // Takes the simulation out again, so later tests do not run on this one's air.
  platform::bluetooth::Stack::install(nullptr);
}

// Casts one status code at a time and runs the step under it. Codes 2 and 4 let the slip succeed
// and commit the migration once; 1, 3 and 5 fail it as busy and commit nothing. For code 3 that
// means didFail() is true and the commit difference is 0.
TEST_F(ControlStepsTest, CheckIfBusyPassesOnlyWhenReadyOrMigrating) {
  auto listener = std::make_shared<ElectionListener>();
  std::shared_ptr<EPVeskRegistryStatusCodeElection> election;
  steptest::onQueue(env, queue, [&] { election = EPVeskRegistryStatusCodeElection::sharedInstanceWithQueue_delegate(queue, listener); });
  auto migrator = std::make_shared<Migrator>();
  services->addService_forName<EPPhoneMigrationCommitting>(migrator, EPSagaStepServiceName::kPhoneMigrator);
  const std::vector<std::pair<uint32_t, bool>> cases = {{1, false}, {2, true}, {3, false}, {4, true}, {5, false}};
  for (const auto& [statusCode, passes] : cases) {
    const uint32_t code = statusCode;  // a structured binding cannot be captured by clang 14
    SCOPED_TRACE(code);
    std::shared_ptr<EPVeskRegistryStatusCodeVote> vote;
    // The vote is kept in a variable outside the block so that it lives while the step runs.
    steptest::onQueue(env, queue, [&] { vote = election->newStatusCodeVote(code); });
    // The migrator is shared by all rounds, so commits are compared with the count before this
    // one.
    const int commitsBefore = migrator->commits;
    auto step = entry("checkBusy", EPSagaTransactionCheckIfVeskRegistryIsBusy::kClass);
    auto slip = start({step});
    ASSERT_TRUE(completed(slip));
    EXPECT_EQ(slip->didFail(), !passes);
    EXPECT_EQ(migrator->commits - commitsBefore, passes ? 1 : 0);
    if (!passes) {
      EXPECT_EQ(errorTexts(step), std::vector<std::string>{
                                      "com.orvix.veskregistry.saga.EPSagaTransactionCheckIfVeskRegistryIsBusyErrorDomain:0:"
                                      "VeskRegistry is busy"});
    }
    // Dropped on the queue before the next round casts its own vote, so each round has a single
    // code in play.
    steptest::onQueue(env, queue, [&] { vote.reset(); });
  }
}

// The operand asks for no file, so the forward write is false in both rounds. If the file existed,
// the remembered state is true and the writes are false, true; if it did not, the state is false
// and they are false, false.
TEST_F(ControlStepsTest, CreateUnpairTriggerFileRemembersThePriorStateForItsRollback) {
  auto writer = std::make_shared<TriggerFile>();
  services->addService_forName<VKCreateUnpairTriggerFile>(writer, EPSagaStepServiceName::kCreateUnpairTriggerFile);
  for (bool doesNotExist : {false, true}) {
    SCOPED_TRACE(doesNotExist);
    // One writer serves both rounds, so its record is emptied first.
    writer->writes.clear();
    writer->doesNotExist = doesNotExist;
    auto step = entry("trigger", EPSagaTransactionCreateUnpairTriggerFile::kClass,
                      {{"shouldCreateUnpairTriggerFile", flag(false)}});
    auto slip = start({step, failing()});
    ASSERT_TRUE(completed(slip));
    EXPECT_TRUE(step->errors().empty());
    // The prior state is kept in the entry under this key, negated from the writer's answer: "does
    // not exist" false is stored as true.
    EXPECT_EQ(step->objectForKeyedSubscript("oldUnpairTriggerFileState").boolValue(), std::optional<bool>(!doesNotExist));
    // The parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(writer->writes, (std::vector<bool>{false, !doesNotExist}));
  }
}

}  // namespace
