/*
 * Checks how a routing slip walks its entries forward, turns round at an error and rolls the
 * completed entries back in reverse. Scripted steps write to a shared journal, and a recording
 * owner keeps a snapshot at each archive request, so a test can compare the order of steps with
 * what was stored. Walk calls are posted to the slip's queue and the environment is drained before
 * results are read. A restart is imitated by archiving a slip in process, restoring it, and
 * marking its current entry as failed before the resume.
 */
#include "daemon/migration/EPRoutingSlip.h"

#include <gtest/gtest.h>

#include "daemon/records/MTXVeskRegistryRequestReport.h"
#include "daemon/foundation/VKOSTransaction.h"
#include "daemon/migration/tests/saga_test_support.h"
#include "platform/diagnostics/sim/simulated_diagnostics.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"

using namespace sagatest;

namespace {

class RoutingSlipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.usePlatformDirectories();
    Script::current().reset();
    // The restart tests unarchive by the name "EPRoutingSlip". A restored entry likewise finds its
    // step class by name, and is left with a null class when the name is not known.
    EPRoutingSlip::registerArchivedClasses();
    EPTransactionClassTable::shared().registerClass(ScriptedStep::kClass);
    EPTransactionClassTable::shared().registerClass(OneWayStep::kClass);
  }

  EPRoutingSlipRef makeSlip(std::vector<EPRoutingSlipEntryRef> list, bool withProgress = true) {
    auto slip = EPRoutingSlip::initWithRoutingSlipEntries(std::move(list));
    slip->setQueue(queue);
    slip->setDelegate(owner);
    if (withProgress) slip->setProgress(progress);
    return slip;
  }

  // The slip's walk runs on its queue: the test drives it from there.
  void onQueue(std::function<void()> block) {
    // The drain means that the block has run by the time this returns, so callers can capture
    // their locals by reference.
    queue->async(std::move(block));
    env.runUntilIdle();
  }
  void resume(const EPRoutingSlipRef& slip) {
    onQueue([&] { slip->resumeWithServiceRegistry(std::make_shared<EPStaticServiceRegistry>()); });
  }

  // The archive a restart finds of a slip that was walking forward at `index`.
  platform::Data archivedInProcessAt(const EPRoutingSlipRef& slip, int index) {
    // Without a delegate the changes below reach no owner, and the owner's list later holds only
    // what the restored slip archived.
    slip->setDelegate(nullptr);
    onQueue([&] {
      // State and index are set directly and no step runs, so the journal stays empty until the
      // restored slip resumes.
      slip->setState(EPRoutingSlipStateInProcess);
      slip->setTransactionIndex(index);
    });
    auto data = platform::KeyedArchiver::archivedDataWithRootObject(slip);
    // A failed archive is reported here, and the caller gets empty data instead of the value of an
    // empty optional.
    EXPECT_TRUE(data);
    return data.value_or(platform::Data());
  }
  // Resumes a restored slip as the owner does after a restart: its current entry was interrupted.
  void resumeInterrupted(const EPRoutingSlipRef& restored) {
    restored->setQueue(queue);
    restored->setDelegate(owner);
    // The error must be there before the resume: it is what makes the slip roll back from this
    // entry instead of running it forward.
    restored->currentEntry()->addError(platform::Error::withDescription("test.restart", 1, "interrupted"));
    resume(restored);
  }

  std::vector<std::string> journal() const { return Script::current().journal; }
  // Gives each metric as type and response code. One that cannot be decoded becomes "?", so it
  // still counts in the size and cannot vanish unnoticed.
  std::vector<std::string> requestTypes() const {
    std::vector<std::string> types;
    for (const auto& s : metrics.submissions()) {
      auto record = MTXVeskRegistryRequestReport::initWithData(s.metric);
      types.push_back(record ? record->requestType() + "=" + std::to_string(record->requestResponseCode()) : "?");
    }
    return types;
  }
  bool sagaKeepAliveHeld() const {
    for (const auto& name : VKOSTransactionLogger::sharedInstance()->outstandingTransactionNames()) {
      // rfind with position 0 matches only at the start, so this tests for the prefix "saga" and
      // ignores other outstanding transactions.
      if (name.rfind("saga", 0) == 0) return true;
    }
    return false;
  }

  platform::testing::TempDir dir;
  platform::testing::TaskEnvironment env;
  platform::testing::LogCapture logs;
  platform::diagnostics::sim::SimulatedMetricService metrics;
  platform::DispatchQueueRef queue = platform::DispatchQueue::create("test.saga");
  std::shared_ptr<RecordingOwner> owner = std::make_shared<RecordingOwner>();
  std::shared_ptr<EPSagaProgress> progress = std::make_shared<EPSagaProgress>();
};

TEST_F(RoutingSlipTest, AFailureRollsBackTheCompletedEntriesInReverseWithTheirOwnSteps) {
  // Of the 21 entries e0 to e4 complete, e5 fails, and e6 to e20 never begin.
  Script::current().failForward = {"e5"};
  auto slip = makeSlip(entries(21));
  onQueue([&] {
    slip->resumeWithServiceRegistry(std::make_shared<EPStaticServiceRegistry>());
    EXPECT_TRUE(journal().empty()) << "steps begin asynchronously";
    EXPECT_TRUE(slip->holdsKeepAlive());
  });

  EXPECT_EQ(journal(), (std::vector<std::string>{"forward:e0", "forward:e1", "forward:e2", "forward:e3", "forward:e4",
                                                 "forward:e5", "rollback:e4", "rollback:e3", "rollback:e2",
                                                 "rollback:e1", "rollback:e0"}));
  for (int i = 0; i < 5; ++i) {
    const auto& used = Script::current().objects["e" + std::to_string(i)];
    ASSERT_EQ(used.size(), 2u);
    EXPECT_EQ(used[0], used[1]) << "the rollback of e" << i << " uses the step that ran it";
  }
  // The total ends at the work really begun, six forward steps and five rollbacks, and not at the
  // 21 entries. The progress can therefore still finish full.
  EXPECT_EQ(progress->totalUnitCount(), 11);
  EXPECT_EQ(progress->completedUnitCount(), 11);
  EXPECT_FALSE(progress->isCancellable());
  // A snapshot reads as state, index and whether the slip failed.
  EXPECT_EQ(owner->archives.back(), (Snapshot{EPRoutingSlipStateCompleted, 0, true}));
  EXPECT_EQ(slip->state(), EPRoutingSlipStateCompleted);
  EXPECT_FALSE(sagaKeepAliveHeld());
  EXPECT_TRUE(logs.contains("Saga transaction encountered errors during execution and was rolled back!"));
  EXPECT_EQ(owner->completions.front(), "transaction:e0");
  // The owner hears of the failed entry as a rollback, although the journal has no "rollback:e5":
  // its step is not begun a second time.
  EXPECT_EQ(owner->completions[5], "rollback:e5");
  EXPECT_EQ(owner->completions.back(), "rollback:e0");

  auto types = requestTypes();
  ASSERT_EQ(types.size(), 11u) << "one metric per begun step";
  // Forward steps carry 0 on success and 1 for the failed e5. The five rollbacks carry 1 as well,
  // so the code alone does not single out the step that failed.
  EXPECT_EQ(std::count(types.begin(), types.end(), "wobbettransaction.ScriptedStep=0"), 5);
  EXPECT_EQ(std::count(types.begin(), types.end(), "wobbettransaction.ScriptedStep=1"), 1);
  EXPECT_EQ(std::count(types.begin(), types.end(), "wobbetrollback.ScriptedStep=1"), 5);
}

TEST_F(RoutingSlipTest, AllEntriesSucceedAndEveryChangeIsArchivedOnce) {
  auto slip = makeSlip(entries(21));
  resume(slip);

  EXPECT_EQ(journal().size(), 21u);
  // The index stays on the last entry, 20, and does not run on to the count of 21.
  EXPECT_EQ(slip->transactionIndex(), 20);
  EXPECT_EQ(slip->state(), EPRoutingSlipStateCompleted);
  EXPECT_FALSE(slip->didFail());
  EXPECT_EQ(progress->completedUnitCount(), 21);
  EXPECT_EQ(progress->totalUnitCount(), 21);
  EXPECT_TRUE(logs.contains("Saga transaction completed execution without errors."));
  EXPECT_TRUE(logs.contains("Saga completed"));
  EXPECT_TRUE(logs.contains("Switching to saga entry 0: <ScriptedStep: 0x"));
  EXPECT_TRUE(logs.contains("Starting saga entry EPRoutingSlipEntry: ScriptedStep e3({}) ()"));
  // 0 -> 1, twenty index moves, 1 -> 2.
  ASSERT_EQ(owner->archives.size(), 22u);
  EXPECT_EQ(owner->archives.front(), (Snapshot{EPRoutingSlipStateInProcess, 0, false}));
  EXPECT_EQ(owner->archives[1], (Snapshot{EPRoutingSlipStateInProcess, 1, false}));
  EXPECT_EQ(owner->archives.back(), (Snapshot{EPRoutingSlipStateCompleted, 20, false}));

  // Storing what is already there archives nothing; a completed slip only empties its cache.
  onQueue([&] {
    slip->setState(EPRoutingSlipStateCompleted);
    slip->setTransactionIndex(20);
    slip->resume();
  });
  EXPECT_EQ(owner->archives.size(), 22u);
  EXPECT_EQ(journal().size(), 21u);
}

TEST_F(RoutingSlipTest, AFailingFirstEntryCompletesAtOnceAndTheOwnerMayDropTheSlip) {
  Script::current().failForward = {"e0"};
  auto slip = makeSlip(entries(3));
  // The owner gets the address of this very reference and clears it from inside the archive
  // callback. The slip loses this holder while its own code is still running, and must
  // nevertheless finish the walk and give back its keep-alive.
  owner->dropOnCompletion = &slip;
  resume(slip);
  EXPECT_EQ(slip, nullptr) << "dropped inside the completion archive";
  EXPECT_EQ(journal(), (std::vector<std::string>{"forward:e0"}));
  EXPECT_EQ(owner->archives.back(), (Snapshot{EPRoutingSlipStateCompleted, 0, true}));
  EXPECT_EQ(owner->completions, (std::vector<std::string>{"rollback:e0"}));
  EXPECT_FALSE(sagaKeepAliveHeld());
}

TEST_F(RoutingSlipTest, CancellingWhileAnEntryRunsFailsThatEntryAndRollsBackTheOnesBefore) {
  // A held step begins but does not report until the test calls report, which leaves the slip
  // waiting at e7.
  Script::current().hold = {"e7"};
  auto slip = makeSlip(entries(10));
  resume(slip);
  ASSERT_EQ(Script::current().held.size(), 1u);
  EXPECT_TRUE(slip->isTransactionRunning());
  EXPECT_TRUE(sagaKeepAliveHeld());

  // A resume while the step works begins nothing.
  onQueue([&] { slip->resume(); });
  EXPECT_EQ(journal().size(), 8u);

  // The cancel arrives while e7 is still at work. Once e7 reports, the cancellation is the one
  // error in its entry, and the walk turns back to e6.
  progress->cancel();
  auto [step, entry] = Script::current().held[0];
  // The step is copied into held because a structured binding cannot be captured by its own name
  // before C++20.
  onQueue([held = step] { held->report(); });

  ASSERT_EQ(entry->errors().size(), 1u);
  EXPECT_EQ(entry->errors()[0]->domain(), "com.orvix.veskregistry.ep.EPRoutingSlip");
  EXPECT_EQ(entry->errors()[0]->code(), 1);
  EXPECT_EQ(entry->errors()[0]->localizedDescription(), "transaction cancelled");
  std::vector<std::string> expected{"forward:e0", "forward:e1", "forward:e2", "forward:e3", "forward:e4",
                                    "forward:e5", "forward:e6", "forward:e7"};
  for (int i = 6; i >= 0; --i) expected.push_back("rollback:e" + std::to_string(i));
  EXPECT_EQ(journal(), expected);

  // A second report of the same step moves nothing.
  onQueue([held = step] { held->report(); });
  EXPECT_EQ(journal(), expected);
  EXPECT_TRUE(logs.contains("not the running saga step"));
  EXPECT_FALSE(sagaKeepAliveHeld());
}

TEST_F(RoutingSlipTest, AStepThatCannotRollBackMakesTheProgressNonCancellable) {
  auto list = entries(2);
  list.push_back(EPRoutingSlipEntry::initWithName_transactionClass_operands("oneway", OneWayStep::kClass, {}));
  // Keeps the one-way step running, so that the progress is examined during the step and not after
  // the end of the walk.
  Script::current().hold = {"oneway"};
  auto slip = makeSlip(std::move(list));
  resume(slip);
  EXPECT_FALSE(progress->isCancellable());
}

TEST_F(RoutingSlipTest, ARestoredSlipRollsBackItsInterruptedEntryFirst) {
  // At index 3 the entries e0 to e2 count as done, e3 as interrupted, and e4 and e5 as not begun.
  const auto data = archivedInProcessAt(makeSlip(entries(6)), 3);
  platform::ErrorRef error;
  auto restored = platform::KeyedUnarchiver::unarchivedObjectOfClass<EPRoutingSlip>("EPRoutingSlip", data, &error);
  ASSERT_TRUE(restored) << (error ? error->description() : "");
  resumeInterrupted(restored);

  // Unlike an entry that failed in a live walk, the interrupted one is rolled back itself, since
  // it may have done part of its work before the stop.
  EXPECT_EQ(journal(), (std::vector<std::string>{"rollback:e3", "rollback:e2", "rollback:e1", "rollback:e0"}));
  EXPECT_EQ(owner->archives.back(), (Snapshot{EPRoutingSlipStateCompleted, 0, true}));
  EXPECT_FALSE(sagaKeepAliveHeld()) << "a restored slip takes no keep-alive of its own";
}

TEST_F(RoutingSlipTest, AnEntryOfAnUnknownStepClassIsFailedAndTheWalkGoesOn) {
  const auto data = archivedInProcessAt(makeSlip(entries(4)), 3);
  std::string text(data.begin(), data.end());
  // Entry e2 names a class this program does not have.
  const std::string marker = "\"e2\"";
  auto at = text.find(marker);
  ASSERT_NE(at, std::string::npos);
  // The edit relies on the archive being text in which the class name follows the entry's name, so
  // the first match after "e2" belongs to that entry.
  auto cls = text.find("ScriptedStep", at);
  text.replace(cls, std::string("ScriptedStep").size(), "VanishedStepX");
  platform::Data edited(text.begin(), text.end());

  auto restored = platform::KeyedUnarchiver::unarchivedObjectOfClass<EPRoutingSlip>("EPRoutingSlip", edited);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->entries()[2]->transactionClass(), nullptr);
  EXPECT_EQ(restored->entries()[2]->transactionClassName(), "VanishedStepX");
  resumeInterrupted(restored);

  // No step can be made for e2, so it leaves no journal line. It gets an error instead, and the
  // walk passes on to e1.
  EXPECT_EQ(journal(), (std::vector<std::string>{"rollback:e3", "rollback:e1", "rollback:e0"}));
  ASSERT_EQ(restored->entries()[2]->errors().size(), 1u);
  EXPECT_EQ(restored->entries()[2]->errors()[0]->code(), EPRoutingSlip::kErrorUnknownTransactionClass);
  EXPECT_EQ(restored->state(), EPRoutingSlipStateCompleted);
  EXPECT_TRUE(restored->didFail());
}

// The slip's walk belongs to its queue: a step reporting, or an owner resuming, from
// anywhere else would move it from two threads.
TEST_F(RoutingSlipTest, AWalkEntryCalledOffTheSlipsQueueStopsTheProcess) {
  // This style runs each death test in a newly started copy of the test program, which avoids
  // forking while other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto slip = makeSlip(entries(2));
  EXPECT_DEATH(slip->resumeWithServiceRegistry(std::make_shared<EPStaticServiceRegistry>()),
               "EPRoutingSlip::resumeWithServiceRegistry: must run on queue \"test.saga\"");
  Script::current().hold = {"e0"};
  // The statement above died in a child process. In this one the slip is untouched and still
  // begins at e0.
  resume(slip);
  ASSERT_EQ(Script::current().held.size(), 1u);
  auto step = Script::current().held[0].first;
  auto elsewhere = platform::DispatchQueue::create("test.elsewhere");
  EXPECT_DEATH(
      {
        elsewhere->async([&] { step->report(); });
        env.runUntilIdle();
      },
      "EPRoutingSlip::transactionDidComplete: must run on queue \"test.saga\"");
  // The same held step has not reported in this process yet, so its report from the right queue
  // completes the walk normally.
  onQueue([held = step] { held->report(); });
  EXPECT_EQ(slip->state(), EPRoutingSlipStateCompleted);
}

TEST_F(RoutingSlipTest, IndexMovesAnswerWithinTheirBounds) {
  auto slip = makeSlip(entries(3));
  // Index moves would otherwise ask the owner for an archive.
  slip->setDelegate(nullptr);
  onQueue([&] {
    // Three entries allow the indexes 0 to 2. Two moves up reach 2 and the third is refused
    // without changing it; two moves down reach 0, where the next is refused too.
    EXPECT_TRUE(slip->incrementCurrentTransactionIndex());
    EXPECT_TRUE(slip->incrementCurrentTransactionIndex());
    EXPECT_FALSE(slip->incrementCurrentTransactionIndex());
    EXPECT_EQ(slip->transactionIndex(), 2);
    EXPECT_TRUE(slip->decrementCurrentTransactionIndex());
    EXPECT_TRUE(slip->decrementCurrentTransactionIndex());
    EXPECT_FALSE(slip->decrementCurrentTransactionIndex());
  });
  EXPECT_EQ(slip->transactionIndex(), 0);
  EXPECT_EQ(slip->currentEntry()->name(), "e0");
  EXPECT_EQ(EPRoutingSlipStateName(1), "EPRoutingSlipStateInProcess");
  // A number outside the known states gets a name as well, so it can still be printed in a log.
  EXPECT_EQ(EPRoutingSlipStateName(9), "unknown");
  // One tick counts as one nanosecond here: 1500 stays 1500, and 2,500,000,000 ticks make 2.5
  // seconds.
  EXPECT_EQ(slip->abs_to_nanos(1500), 1500u);
  EXPECT_DOUBLE_EQ(slip->abs_to_seconds(2'500'000'000u), 2.5);
}

}  // namespace
