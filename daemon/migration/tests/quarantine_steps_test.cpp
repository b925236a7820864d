/*
 * Runs the quarantine, delete and clear-app-data steps inside routing slips and checks the
 * requests they make and the errors left in their entries. Each test scripts the outcomes first,
 * in the commander's error map, the shared Script or a simulated manager, then hands its entries
 * to the fixture, which walks the slip on a queue and drains the environment before returning. A
 * scripted step called "later" that fails forward is what turns a walk round, so that the entries
 * before it get rolled back. The Script outlives a single test, so the fixture resets it first.
 */
#include <gtest/gtest.h>

#include "daemon/foundation/VKRootCommander.h"
#include "daemon/migration/EPRoutingSlip.h"
#include "daemon/migration/EPSagaServiceNames.h"
#include "daemon/migration/EPSagaTransactionClearAppData.h"
#include "daemon/migration/EPSagaTransactionQuarantineFiles.h"
#include "daemon/migration/testing/SimulatedMigrationFacilities.h"
#include "daemon/migration/tests/saga_test_support.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"
#include "platform/watchapps/sim/simulated_watchapps.h"

using namespace sagatest;

namespace {

const platform::UUID kStore = *platform::UUID::fromString("55555555-5555-4555-8555-555555555555");

// Records each request and answers later, on the queue it was given, with a scripted error.
class RecordingRootCommander : public VKRootCommander {
 public:
  std::vector<std::string> calls;
  // Keyed by the word passed to answer, "quarantine" or "unquarantine". A missing key or a null
  // value lets the request succeed. The delete request does not look here, since its completion
  // carries no error.
  std::map<std::string, platform::ErrorRef> errors;

  void quarantineDataWithStoreUUID_services_queue_completion(const platform::UUID& id, const Services& services,
                                                             platform::DispatchQueueRef queue,
                                                             ErrorCompletion completion) override {
    answer("quarantine", id, services, queue, std::move(completion));
  }
  void unquarantineDataWithStoreUUID_services_queue_completion(const platform::UUID& id, const Services& services,
                                                               platform::DispatchQueueRef queue,
                                                               ErrorCompletion completion) override {
    answer("unquarantine", id, services, queue, std::move(completion));
  }
  void deleteQuarantinedDataWithStoreUUID_queue_completion(const platform::UUID& id, platform::DispatchQueueRef queue,
                                                           std::function<void()> completion) override {
    calls.push_back("delete:" + id.string());
    queue->async([completion] { completion(); });
  }

 private:
  void answer(const std::string& what, const platform::UUID& id, const Services& services,
              const platform::DispatchQueueRef& queue, ErrorCompletion completion) {
    // The ":services" suffix is added only when a service list came with the request, so an exact
    // match on "quarantine:" plus the id also proves that none did.
    calls.push_back(what + ":" + id.string() + (services ? ":services" : ""));
    // The error is read when the request arrives, not when the answer runs. For an unscripted word
    // operator[] inserts a null error, which the completion receives as success.
    auto error = errors[what];
    queue->async([completion, error] { completion(error); });
  }
};

// The commander, the service registry and the owner live for the whole test, so the recorded calls
// add up over several runs until a test clears them.
class QuarantineStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.usePlatformDirectories();
    Script::current().reset();
    EPTransactionClassTable::shared().registerClass(ScriptedStep::kClass);
    services->addService_forName<VKRootCommander>(commander, EPSagaServiceNameVKRootCommander);
  }
  EPRoutingSlipEntryRef entry(const char* name, const EPTransactionClass& cls) {
    return EPRoutingSlipEntry::initWithName_transactionClass_operands(
        name, cls, {{"vkDeviceIdentifier", EPSagaOperandUUID::initWithUUID(kStore)}});
  }
  // Walks a new slip to its end and returns it for inspection. The queue, delegate and facilities
  // are in place before the resume, and the resume is posted because the slip accepts it only on
  // its own queue. The commander answers on a queue too, so one drain covers the forward steps and
  // the rollback.
  EPRoutingSlipRef run(std::vector<EPRoutingSlipEntryRef> list) {
    auto slip = EPRoutingSlip::initWithRoutingSlipEntries(std::move(list));
    slip->setQueue(queue);
    slip->setDelegate(owner);
    services->setFacilities(migration_testing::facilitiesFromSimulations());
    queue->async([slip, registry = services] { slip->resumeWithServiceRegistry(registry); });
    env.runUntilIdle();
    return slip;
  }
  platform::ErrorRef helperError(int code) { return platform::Error::withDescription("com.orvix.VeskRegistry", code, "helper"); }

  platform::testing::TempDir dir;
  platform::testing::TaskEnvironment env;
  platform::testing::LogCapture logs;
  platform::DispatchQueueRef queue = platform::DispatchQueue::create("test.saga.quarantine");
  std::shared_ptr<RecordingRootCommander> commander = std::make_shared<RecordingRootCommander>();
  std::shared_ptr<EPStaticServiceRegistry> services = std::make_shared<EPStaticServiceRegistry>();
  std::shared_ptr<RecordingOwner> owner = std::make_shared<RecordingOwner>();
};

TEST_F(QuarantineStepsTest, QuarantineIsUndoneByTheRollbackOfALaterFailure) {
  Script::current().failForward = {"later"};
  auto slip = run({entry("quarantine", EPSagaTransactionQuarantineFiles::kClass),
                   EPRoutingSlipEntry::initWithName_transactionClass_operands("later", ScriptedStep::kClass, {})});
  // The quarantine has no scripted error, so the second call can only come from the walk back
  // after "later" failed.
  EXPECT_EQ(commander->calls,
            (std::vector<std::string>{"quarantine:" + kStore.string(), "unquarantine:" + kStore.string()}))
      << "no service list is passed";
  EXPECT_FALSE(slip->entries()[0]->hasErrors());
}

// A slip does not roll back the entry that failed, and here it has no other entry. The
// unquarantine call must therefore come from the quarantine step itself, before it reports.
TEST_F(QuarantineStepsTest, AFailedQuarantineIsUndoneAtOnceAndKeepsBothErrors) {
  struct Case {
    bool undoFails;
    size_t errors;
  };
  for (const Case c : {Case{false, 1u}, Case{true, 2u}}) {
    // The same commander serves both passes; without clearing, the second pass would count four
    // calls instead of two.
    commander->calls.clear();
    commander->errors = {{"quarantine", helperError(10)}, {"unquarantine", c.undoFails ? helperError(11) : nullptr}};
    auto slip = run({entry("quarantine", EPSagaTransactionQuarantineFiles::kClass)});
    EXPECT_EQ(commander->calls.size(), 2u);
    const auto& errors = slip->entries()[0]->errors();
    // ASSERT stops the test here, before the indexing below could read past the end of a shorter
    // list.
    ASSERT_EQ(errors.size(), c.errors);
    EXPECT_EQ(errors[0]->code(), 10) << "the helper's error, unchanged";
    if (c.undoFails) {
      EXPECT_EQ(errors[1]->code(), 11);
    }
    EXPECT_TRUE(slip->didFail());
    EXPECT_EQ(slip->state(), EPRoutingSlipStateCompleted);
  }
}

TEST_F(QuarantineStepsTest, AFailedUnquarantineInRollbackIsRecordedAndTheWalkGoesOn) {
  // Only the undo fails: the quarantine goes through, "later" fails, and the walk back meets code
  // 12 at entry 1.
  commander->errors = {{"unquarantine", helperError(12)}};
  Script::current().failForward = {"later"};
  auto slip = run({EPRoutingSlipEntry::initWithName_transactionClass_operands("first", ScriptedStep::kClass, {}),
                   entry("quarantine", EPSagaTransactionQuarantineFiles::kClass),
                   EPRoutingSlipEntry::initWithName_transactionClass_operands("later", ScriptedStep::kClass, {})});
  ASSERT_EQ(slip->entries()[1]->errors().size(), 1u);
  EXPECT_EQ(slip->entries()[1]->errors()[0]->code(), 12);
  // "first" lies behind the quarantine on the way back, so its rollback as the last journal line
  // shows that the error did not stop the walk.
  EXPECT_EQ(Script::current().journal.back(), "rollback:first");
}

TEST_F(QuarantineStepsTest, DeletingSucceedsAndItsRollbackAlwaysFails) {
  Script::current().failForward = {"later"};
  auto slip = run({entry("delete", EPSagaTransactionDeleteQuarantinedFiles::kClass),
                   EPRoutingSlipEntry::initWithName_transactionClass_operands("later", ScriptedStep::kClass, {})});
  // The rollback sends the helper nothing: the single line is the forward request, and the refusal
  // shows only as an error in the entry.
  EXPECT_EQ(commander->calls, (std::vector<std::string>{"delete:" + kStore.string()}));
  const auto& errors = slip->entries()[0]->errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]->domain(), "com.orvix.veskregistry.saga.EPSagaTransactionDeleteQuarantinedFilesErrorDomain");
  EXPECT_EQ(errors[0]->localizedDescription(), "Unable to rollback");
  // The class table carries the same fact as a flag. It does not take the entry out of the walk
  // back, as the error recorded above shows.
  EXPECT_FALSE(EPTransactionClassTable::shared().find("EPSagaTransactionDeleteQuarantinedFiles")->canRollback);
}

TEST_F(QuarantineStepsTest, WithoutItsStoreOrTheHelperTheStepFails) {
  auto bare = EPRoutingSlipEntry::initWithName_transactionClass_operands("quarantine", EPSagaTransactionQuarantineFiles::kClass, {});
  auto slip = run({bare});
  ASSERT_EQ(bare->errors().size(), 1u);
  EXPECT_EQ(bare->errors()[0]->localizedDescription(), "Missing operand");
  // A null under the helper's name is treated as no service at all. The next entry does have its
  // store operand, so this failure cannot be mixed up with the first one.
  services->addService_forName<VKRootCommander>(nullptr, EPSagaServiceNameVKRootCommander);
  auto noHelper = entry("delete", EPSagaTransactionDeleteQuarantinedFiles::kClass);
  run({noHelper});
  EXPECT_EQ(noHelper->errors()[0]->localizedDescription(), "Missing service");
  EXPECT_TRUE(commander->calls.empty());
}

TEST_F(QuarantineStepsTest, ClearingAppDataSucceedsEvenWhenTheManagerFails) {
  // The manager is passed to nothing by hand, yet the step reaches it, so it has to exist before
  // run is called.
  platform::watchapps::sim::SimulatedWatchApplicationManager apps;
  apps.setRemovalError(platform::Error::withDescription("test.apps", 3, "busy"));
  Script::current().failForward = {"later"};
  auto slip = run({EPRoutingSlipEntry::initWithName_transactionClass_operands("clearAppData", EPSagaTransactionClearAppData::kClass, {}),
                   EPRoutingSlipEntry::initWithName_transactionClass_operands("later", ScriptedStep::kClass, {})});
  // One request although the entry was also rolled back: the rollback asks for no removal of its
  // own.
  EXPECT_EQ(apps.removalRequestCount(), 1u);
  EXPECT_FALSE(slip->entries()[0]->hasErrors()) << "neither the error nor the rollback fails it";
  EXPECT_TRUE(logs.contains("test.apps:3"));
}

}  // namespace
