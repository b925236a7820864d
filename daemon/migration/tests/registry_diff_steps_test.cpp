/*
 * Checks the steps that compute, apply and await a change of the device collection, against a
 * running registry server. Most tests begin a step directly, without a walking slip, and count its
 * completion reports, since a step must report once and no more. The steps hand data on through
 * their entry's operands: the update step leaves "transactionDiff", and the apply step reads it
 * and keeps "calculatedRollbackDiff" and "transactionCompleted" for a repeated run or a rollback.
 * One test joins these steps in a whole saga. Registry writes and steps are queued, so the helpers
 * drain the environment before state is read.
 */
#include <gtest/gtest.h>

#include "daemon/migration/EPRoutingSlip.h"
#include "daemon/migration/EPSagaServiceNames.h"
#include "daemon/migration/EPSagaTransactionApplyDiff.h"
#include "daemon/migration/EPSagaTransactionUpdateVKDeviceWithNewBluetoothDevice.h"
#include "daemon/migration/EPSagaTransactionWaitForDeviceCollectionChanges.h"
#include "daemon/migration/tests/saga_test_support.h"
#include "daemon/migration/testing/SimulatedMigrationFacilities.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "framework/veskregistry/VKRegistryServer.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"

using namespace sagatest;
using platform::UUID;
using platform::Value;

namespace {

// The first two identify devices in the collection. The two phone ids are only values of the
// Bluetooth identifier property: kOldPhone is what addDevice writes, kNewPhone what the update
// should leave.
const UUID kWatchD = *UUID::fromString("11111111-1111-4111-8111-111111111111");
const UUID kOtherA = *UUID::fromString("22222222-2222-4222-8222-222222222222");
const UUID kNewPhone = *UUID::fromString("33333333-3333-4333-8333-333333333333");
const UUID kOldPhone = *UUID::fromString("44444444-4444-4444-8444-444444444444");

// Takes the slip's place as the step's delegate, so that a report is counted instead of moving a
// walk. A count of 2 would reveal a step that reports twice.
class CompletionCounter : public EPTransactionDelegate {
 public:
  int count = 0;
  void transactionDidComplete(const EPTransactionRef&) override { ++count; }
};

class RegistryDiffStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.usePlatformDirectories();
    Script::current().reset();
    EPTransactionClassTable::shared().registerClass(ScriptedStep::kClass);
    registry = VKRegistryServer::create(migration_testing::facilitiesFromSimulations().keyBag);
    env.runUntilIdle();
    services->addService_forName(registry, EPSagaServiceNameVKRegistry);
  }

  // The block edits the collection itself and therefore returns an empty optional. The diff is
  // captured by value because the block runs later, and the drain makes the write complete before
  // the caller goes on.
  void write(const VKDeviceCollectionDiff& diff) {
    registry->grabRegistryWithWriteBlockAsync([diff](const auto& collection, const auto&) {
      collection->applyDiff(diff);
      return std::optional<VKDeviceCollectionDiff>();
    });
    env.runUntilIdle();
  }
  // An update diff for an id that the collection lacks is enough to add the device. Each one
  // starts with the old phone's identifier and status code 2, so a later update has an identifier
  // to replace and a status to remove.
  void addDevice(const UUID& id, bool active) {
    write(VKDeviceCollectionDiff(
        {{id, VKDeviceDiffType::update({{VKDevicePropertyIsActive, VKDevicePropertyDiffType::set(Value(active))},
                                        {_VKDevicePropertyBluetoothIdentifier, VKDevicePropertyDiffType::set(Value(kOldPhone))},
                                        {_VKDevicePropertyStatusCode, VKDevicePropertyDiffType::set(Value(uint32_t(2)))}})}}));
  }
  std::shared_ptr<const VKDevice> device(const UUID& id) { return registry->collection()->objectForKeyedSubscript(id); }

  // One entry in a slip of its own, run by hand: begin, drain, and count the reports.
  int run(const EPRoutingSlipEntryRef& entry, bool rollback, EPTransactionRef step = nullptr) {
    // The slip is made once and kept for the following calls. A test that needs its own delegate
    // puts a slip in place beforehand, and one that turns to a different entry clears or replaces
    // it.
    if (!slip) {
      slip = EPRoutingSlip::initWithRoutingSlipEntries({entry});
      slip->setQueue(queue);
      slip->setDelegate(owner);
    }
    // Passing a step lets the same object go forward and then roll back. Without one a new step is
    // made that knows only what the entry's operands hold, as after a restart.
    if (!step) step = entry->newTransaction();
    auto counter = std::make_shared<CompletionCounter>();
    step->setDelegate(counter);
    // Capturing by reference works because the drain below runs the block before these locals go
    // out of scope.
    queue->async([&] {
      if (rollback) {
        step->beginRollbackWithRoutingSlipEntry_serviceRegistry(entry, services);
      } else {
        step->beginTransactionWithRoutingSlipEntry_serviceRegistry(entry, services);
      }
    });
    env.runUntilIdle();
    return counter->count;
  }

  platform::testing::TempDir dir;
  platform::testing::TaskEnvironment env;
  platform::testing::LogCapture logs;
  platform::DispatchQueueRef queue = platform::DispatchQueue::create("test.saga.steps");
  std::shared_ptr<VKRegistryServer> registry;
  std::shared_ptr<EPStaticServiceRegistry> services = std::make_shared<EPStaticServiceRegistry>();
  std::shared_ptr<RecordingOwner> owner = std::make_shared<RecordingOwner>();
  EPRoutingSlipRef slip;
};

using Update = EPSagaTransactionUpdateVKDeviceWithNewBluetoothDevice;

TEST_F(RegistryDiffStepsTest, TheUpdateDiffActivatesTheDeviceAndRetiresTheOtherOneAtOneTime) {
  addDevice(kWatchD, true);
  auto onlyIdentifier = Update::_deviceCollection_diffToUpdateBluetoothId_ofDevice(*registry->collection(), kNewPhone, kWatchD);
  ASSERT_TRUE(onlyIdentifier);
  ASSERT_EQ(onlyIdentifier->diffs().size(), 1u);
  const auto& props = onlyIdentifier->diffs().at(kWatchD).diff()->diffProperties();
  ASSERT_EQ(props.size(), 1u) << "an active device only gets the identifier";
  EXPECT_EQ(props.at(_VKDevicePropertyBluetoothIdentifier).diff()->value(), Value(kNewPhone));
  EXPECT_EQ(props.at(_VKDevicePropertyBluetoothIdentifier).changeType(), VKChangeTypeUpdate);
  // With no new identifier and a device that is already active there is no property left to
  // change, and the result is no diff at all instead of an empty one.
  EXPECT_FALSE(Update::_deviceCollection_diffToUpdateBluetoothId_ofDevice(*registry->collection(), std::nullopt, kWatchD))
      << "nothing to change";

  // Swaps the roles: kWatchD becomes inactive through the device's own deactivation diffs, and
  // kOtherA is then added as the active one. The same call must now do more than set the
  // identifier.
  write(VKDeviceCollectionDiff({{kWatchD, VKDeviceDiffType::update(VKMutableDevice::diffsToActivate_withDate(false, platform::Date::now()))}}));
  addDevice(kOtherA, true);
  auto both = Update::_deviceCollection_diffToUpdateBluetoothId_ofDevice(*registry->collection(), kNewPhone, kWatchD);
  ASSERT_TRUE(both);
  // Both devices travel in one diff, so applying it switches the active device in a single write.
  ASSERT_EQ(both->diffs().size(), 2u);
  const auto& d = both->diffs().at(kWatchD).diff()->diffProperties();
  const auto& a = both->diffs().at(kOtherA).diff()->diffProperties();
  EXPECT_EQ(d.at(VKDevicePropertyIsActive).diff()->value(), Value(true));
  EXPECT_EQ(d.at(_VKDevicePropertyBluetoothIdentifier).diff()->value(), Value(kNewPhone));
  EXPECT_EQ(a.at(VKDevicePropertyIsActive).diff()->value(), Value(false));
  // A retired device loses these properties instead of getting new values. The status code 2 came
  // from addDevice; the compatibility state is removed although addDevice sets none.
  EXPECT_EQ(a.at(_VKDevicePropertyStatusCode).changeType(), VKChangeTypeRemove);
  EXPECT_EQ(a.at(_VKDevicePropertyCompatibilityState).changeType(), VKChangeTypeRemove);
  // One date is used for both devices. Two separate readings of the clock could differ and leave a
  // gap or an overlap between the active periods.
  EXPECT_EQ(d.at(VKDevicePropertyLastActiveDate).diff()->value(), a.at(VKDevicePropertyLastInactiveDate).diff()->value());
}

TEST_F(RegistryDiffStepsTest, TheUpdateStepLeavesItsDiffInTheEntryOrFailsWithMissingOperand) {
  addDevice(kWatchD, true);
  auto entry = EPRoutingSlipEntry::initWithName_transactionClass_operands(
      "createUpdateDiff", Update::kClass,
      {{"tanDrelID", EPSagaOperandUUID::initWithUUID(kNewPhone)}, {"vkDeviceIdentifier", EPSagaOperandUUID::initWithUUID(kWatchD)}});
  EXPECT_EQ(run(entry, false), 1);
  EXPECT_FALSE(entry->hasErrors());
  // The result stays in the entry under this name, which is where a following apply step can fetch
  // it.
  ASSERT_NE(entry->objectForKeyedSubscript("transactionDiff").diff(), nullptr);
  EXPECT_EQ(device(kWatchD)->valueForProperty(_VKDevicePropertyBluetoothIdentifier)->asUUID(), kOldPhone) << "writes nothing";
  EXPECT_FALSE(owner->archives.empty()) << "the entry was persisted";

  // Takes the input away and also the earlier result, so that the second run starts without a diff
  // left over from the first.
  entry->operands().erase("tanDrelID");
  entry->operands().erase("transactionDiff");
  EXPECT_EQ(run(entry, false), 1);
  ASSERT_EQ(entry->errors().size(), 1u);
  EXPECT_EQ(entry->errors()[0]->domain(), Update::kErrorDomain);
  EXPECT_EQ(entry->errors()[0]->localizedDescription(), "Missing operand");
  EXPECT_EQ(run(entry, true), 1) << "its rollback only reports";
}

TEST_F(RegistryDiffStepsTest, ApplyDiffForwardThenRollbackLeavesTheRegistryAsItWas) {
  // One device is inactive and the other active, so the diff changes both of them and the rollback
  // has to restore both.
  addDevice(kWatchD, false);
  addDevice(kOtherA, true);
  // Kept as a value for comparison at the end, so that a leftover property or date on either
  // device would show.
  auto before = registry->collection()->value();
  auto diff = Update::_deviceCollection_diffToUpdateBluetoothId_ofDevice(*registry->collection(), kNewPhone, kWatchD);
  ASSERT_TRUE(diff);
  auto entry = EPRoutingSlipEntry::initWithName_transactionClass_operands(
      "updateDevice", EPSagaTransactionApplyDiff::kClass, {{"transactionDiff", EPSagaOperandDiff::initWithDiff(*diff)}});
  auto step = entry->newTransaction();

  EXPECT_EQ(run(entry, false, step), 1);
  EXPECT_TRUE(device(kWatchD)->isActive());
  EXPECT_FALSE(device(kOtherA)->isActive());
  // These two operands are the step's memory in the entry: one says that the diff was applied, the
  // other holds the way back.
  EXPECT_EQ(entry->objectForKeyedSubscript("transactionCompleted").boolValue(), true);
  EXPECT_NE(entry->objectForKeyedSubscript("calculatedRollbackDiff").diff(), nullptr);
  EXPECT_EQ(owner->archives.size(), 1u) << "persisted inside the write";

  // A second run of the same entry does not touch the registry.
  write(VKDeviceCollectionDiff({{kWatchD, VKDeviceDiffType::update({{"marker", VKDevicePropertyDiffType::set(Value(1))}})}}));
  auto afterMarker = registry->collection()->value();
  // No step is passed, so a new one runs. It can learn that the diff was already applied only from
  // the entry's operands.
  EXPECT_EQ(run(entry, false), 1);
  EXPECT_EQ(registry->collection()->value(), afterMarker);
  // The marker was written from outside the step and is not part of its undo, so it has to go
  // before the registry can equal the first snapshot again.
  write(VKDeviceCollectionDiff({{kWatchD, VKDeviceDiffType::update({{"marker", VKDevicePropertyDiffType::remove()}})}}));

  EXPECT_EQ(run(entry, true, step), 1);
  EXPECT_EQ(registry->collection()->value(), before);
  // With both operands cleared the entry reads as not applied, which the next rollback relies on
  // to finish without a write.
  EXPECT_TRUE(entry->objectForKeyedSubscript("transactionCompleted").isNone());
  EXPECT_TRUE(entry->objectForKeyedSubscript("calculatedRollbackDiff").isNone());
  EXPECT_FALSE(entry->hasErrors());

  // Rolled back again (as after a restart), nothing was applied: it reports at once.
  EXPECT_EQ(run(entry, true), 1);
  EXPECT_EQ(registry->collection()->value(), before);
}

// What the registry held each time the slip was archived, and whether the archive held the
// undo: a restart may come after any archive.
class RegistryWatchingOwner : public RecordingOwner {
 public:
  // Must be set before the slip runs, and kWatchD must already be in the collection with an
  // identifier, because the callback below dereferences all of these.
  std::shared_ptr<VKRegistryServer> registry;
  std::vector<std::string> seen;
  void routingSlipRequestsArchiving(const EPRoutingSlipRef& slip) override {
    RecordingOwner::routingSlipRequestsArchiving(slip);
    auto device = registry->collection()->objectForKeyedSubscript(kWatchD);
    const bool moved = *device->valueForProperty(_VKDevicePropertyBluetoothIdentifier) == Value(kNewPhone);
    const bool undo = slip->entries().at(0)->objectForKeyedSubscript("calculatedRollbackDiff").diff() != nullptr;
    seen.push_back(std::string(moved ? "changed" : "unchanged") + (undo ? " with undo" : " without undo"));
  }
};

// The forward run stores the undo, archives, and only then changes the identifier, which gives
// "unchanged with undo". The rollback puts the old identifier back, drops the undo and archives,
// which gives "unchanged without undo". The combination that must not appear is "changed without
// undo": a restart from such an archive would have no way back.
TEST_F(RegistryDiffStepsTest, TheUndoIsArchivedBeforeTheChangeAndForgottenOnlyAfterTheUndo) {
  addDevice(kWatchD, false);
  addDevice(kOtherA, true);
  auto diff = Update::_deviceCollection_diffToUpdateBluetoothId_ofDevice(*registry->collection(), kNewPhone, kWatchD);
  ASSERT_TRUE(diff);
  auto entry = EPRoutingSlipEntry::initWithName_transactionClass_operands(
      "updateDevice", EPSagaTransactionApplyDiff::kClass, {{"transactionDiff", EPSagaOperandDiff::initWithDiff(*diff)}});
  auto watching = std::make_shared<RegistryWatchingOwner>();
  watching->registry = registry;
  // Built here because run would otherwise create a slip that reports to the plain owner, and
  // nothing would be recorded in seen.
  slip = EPRoutingSlip::initWithRoutingSlipEntries({entry});
  slip->setQueue(queue);
  slip->setDelegate(watching);
  auto step = entry->newTransaction();
  EXPECT_EQ(run(entry, false, step), 1);
  EXPECT_EQ(device(kWatchD)->valueForProperty(_VKDevicePropertyBluetoothIdentifier)->asUUID(), kNewPhone);
  EXPECT_EQ(run(entry, true, step), 1);
  EXPECT_EQ(device(kWatchD)->valueForProperty(_VKDevicePropertyBluetoothIdentifier)->asUUID(), kOldPhone);
  // Before the change the undo is already archived; it is forgotten only once undone.
  EXPECT_EQ(watching->seen, (std::vector<std::string>{"unchanged with undo", "unchanged without undo"}));
}

TEST_F(RegistryDiffStepsTest, AFailureLaterInTheSagaUndoesTheRegistryChange) {
  addDevice(kWatchD, false);
  addDevice(kOtherA, true);
  auto before = registry->collection()->value();
  Script::current().failForward = {"later"};
  // The first entry computes the diff, the second applies it and the third fails. The dynamic
  // operand names the first entry and its operand, which is still empty when the list is built, so
  // the computing entry has to come before the applying one.
  std::vector<EPRoutingSlipEntryRef> list{
      EPRoutingSlipEntry::initWithName_transactionClass_operands(
          "createUpdateDiff", Update::kClass,
          {{"tanDrelID", EPSagaOperandUUID::initWithUUID(kNewPhone)}, {"vkDeviceIdentifier", EPSagaOperandUUID::initWithUUID(kWatchD)}}),
      EPRoutingSlipEntry::initWithName_transactionClass_operands(
          "updateDevice", EPSagaTransactionApplyDiff::kClass,
          {{"transactionDiff", EPSagaOperandDynamic::initWithEntryName_operandName("createUpdateDiff", "transactionDiff")}}),
      EPRoutingSlipEntry::initWithName_transactionClass_operands("later", ScriptedStep::kClass, {})};
  auto saga = EPRoutingSlip::initWithRoutingSlipEntries(list);
  saga->setQueue(queue);
  saga->setDelegate(owner);
  // The final comparison would also pass if nothing had ever been applied. This flag proves that
  // the new identifier really was in the registry for a while.
  bool sawNewPhone = false;
  registry->addDiffObserverWithWriteBlock([&](const VKDeviceCollectionDiff&, const VKRegistryServer::Collection& c,
                                              const VKRegistryServer::Store&, const VKRegistryServer::History&) {
    auto d = c->objectForKeyedSubscript(kWatchD);
    if (d && d->valueForProperty(_VKDevicePropertyBluetoothIdentifier) &&
        *d->valueForProperty(_VKDevicePropertyBluetoothIdentifier) == Value(kNewPhone)) {
      sawNewPhone = true;
    }
  });
  // Here the slip itself walks: each step's report starts the next one, and the failure of "later"
  // sends it back over "updateDevice" and "createUpdateDiff".
  queue->async([&] { saga->resumeWithServiceRegistry(services); });
  env.runUntilIdle();
  EXPECT_TRUE(sawNewPhone);
  EXPECT_EQ(saga->state(), EPRoutingSlipStateCompleted);
  EXPECT_TRUE(saga->didFail());
  EXPECT_EQ(registry->collection()->value(), before);
}

TEST_F(RegistryDiffStepsTest, WaitingEndsWhenTheDiffIsPresentOrByTime) {
  addDevice(kWatchD, true);
  auto awaited = VKDeviceCollectionDiff(
      {{kWatchD, VKDeviceDiffType::update({{_VKDevicePropertyBluetoothIdentifier, VKDevicePropertyDiffType::set(Value(kNewPhone))}})}});
  using Wait = EPSagaTransactionWaitForDeviceCollectionChanges;

  // Already present: succeeds through the first check.
  auto present = EPRoutingSlipEntry::initWithName_transactionClass_operands(
      "waitPresent", Wait::kClass,
      {{"deviceCollectionWaitingTransactionDiff", EPSagaOperandDiff::initWithDiff(VKDeviceCollectionDiff(
            {{kWatchD, VKDeviceDiffType::update({{VKDevicePropertyIsActive, VKDevicePropertyDiffType::set(Value(true))}})}}))}});
  // The device was added as active, so the awaited diff holds before the step starts. The entry
  // has no timeout operand, and the step ends without one.
  EXPECT_EQ(run(present, false), 1);
  EXPECT_FALSE(present->hasErrors());

  // Appears later: one report, however many diffs follow.
  slip = nullptr;
  auto later = EPRoutingSlipEntry::initWithName_transactionClass_operands(
      "waitLater", Wait::kClass,
      {{"deviceCollectionWaitingTransactionDiff", EPSagaOperandDiff::initWithDiff(awaited)},
       {"deviceCollectionWaitingTransactionTimeout", EPSagaOperandNumber::initWithNumber(Value(int64_t(30)))}});
  auto step = later->newTransaction();
  // The step is begun by hand because run returns its count only once, while this counter is read
  // before and after the write as the same step goes on waiting.
  auto counter = std::make_shared<CompletionCounter>();
  slip = EPRoutingSlip::initWithRoutingSlipEntries({later});
  slip->setQueue(queue);
  step->setDelegate(counter);
  queue->async([&] { step->beginTransactionWithRoutingSlipEntry_serviceRegistry(later, services); });
  env.runUntilIdle();
  EXPECT_EQ(counter->count, 0);
  write(awaited);
  write(VKDeviceCollectionDiff({{kWatchD, VKDeviceDiffType::update({{"other", VKDevicePropertyDiffType::set(Value(1))}})}}));
  // Goes well past the timeout of 30. A timer still running would fire in this span and leave an
  // error or a second report.
  env.advance(60);
  EXPECT_EQ(counter->count, 1);
  EXPECT_FALSE(later->hasErrors()) << "the timer was stopped";

  // Never appears: the timeout fails it once.
  slip = nullptr;
  auto never = EPRoutingSlipEntry::initWithName_transactionClass_operands(
      "waitNever", Wait::kClass,
      {{"deviceCollectionWaitingTransactionDiff", EPSagaOperandDiff::initWithDiff(VKDeviceCollectionDiff(
            {{kWatchD, VKDeviceDiffType::update({{"never", VKDevicePropertyDiffType::set(Value(9))}})}}))},
       {"deviceCollectionWaitingTransactionTimeout", EPSagaOperandNumber::initWithNumber(Value(int64_t(10)))}});
  slip = EPRoutingSlip::initWithRoutingSlipEntries({never});
  slip->setQueue(queue);
  auto neverStep = never->newTransaction();
  auto neverCounter = std::make_shared<CompletionCounter>();
  neverStep->setDelegate(neverCounter);
  queue->async([&] { neverStep->beginTransactionWithRoutingSlipEntry_serviceRegistry(never, services); });
  // This call also runs the queued begin, so the timer starts at the beginning of the span. After
  // 9 it is still pending, and the further step of 1 reaches the timeout of 10 exactly.
  env.advance(9);
  EXPECT_EQ(neverCounter->count, 0);
  env.advance(1);
  EXPECT_EQ(neverCounter->count, 1);
  ASSERT_EQ(never->errors().size(), 1u);
  EXPECT_EQ(never->errors()[0]->domain(), Wait::kErrorDomain);
  EXPECT_EQ(never->errors()[0]->localizedDescription(), "Timeout");
  // The awaited value arrives after the step has failed; an observer still listening would take it
  // as success and report again.
  write(VKDeviceCollectionDiff({{kWatchD, VKDeviceDiffType::update({{"never", VKDevicePropertyDiffType::set(Value(9))}})}}));
  EXPECT_EQ(neverCounter->count, 1) << "the observer ended with the step";
}

}  // namespace
