/*
 * Runs the saga steps that depend on the user, the watch or a sync inside a real slip. start()
 * runs until idle, so a step with nothing left to wait for is finished when it returns, and a test
 * that wants a step still open holds back an answer or leaves a prompt unanswered. Time is
 * virtual: tests of a limit step up to it, cross it, or go on past it to show that an ended step
 * reports nothing more. The passcode travels between steps in a shared stash, not in the slip's
 * operands.
 */
#include <gtest/gtest.h>

#include "daemon/foundation/VKMigrationServices.h"
#include "daemon/migration/EPSagaServiceNames.h"
#include "daemon/migration/EPSagaTransactionClearAppData.h"
#include "daemon/migration/EPSagaTransactionEnablePairedUnlock.h"
#include "daemon/migration/EPSagaTransactionFakeError.h"
#include "daemon/migration/EPSagaTransactionGetPasscode.h"
#include "daemon/migration/EPSagaTransactionGetPasscodePasscode.h"
#include "daemon/migration/EPSagaTransactionShowFakeSync.h"
#include "daemon/migration/EPSagaTransactionUpdateDuplexo.h"
#include "daemon/migration/EPSagaTransactionWaitForSyncToStart.h"
#include "daemon/migration/EPSagaTransactionWaitForWatchCompletion.h"
#include "daemon/migration/EPSagaTransactionWhirloController.h"
#include "daemon/migration/tests/step_test_support.h"
#include "daemon/statemachine/VKStateMachine.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "platform/notify/notify.h"
#include "platform/pairedsync/sim/simulated_pairedsync.h"
#include "platform/pairedunlock/sim/simulated_pairedunlock.h"
#include "platform/passcodeprompt/sim/simulated_passcodeprompt.h"

namespace {

using platform::pairedunlock::sim::SimulatedPairedUnlock;
using steptest::StepFixture;

const std::string kGetPasscodeDomain = "com.orvix.veskregistry.EPSaga.getpasscode";

// Notes each switch and whether it was asked for on the main queue, then queues the block so that
// the step can go on.
class RecordingWhirlo : public EPWhirloController {
 public:
  void switchSystemApp_queue_block(bool activate, const platform::DispatchQueueRef& queue,
                                   std::function<void()> block) override {
    calls.push_back(activate);
    onMain.push_back(platform::DispatchQueue::main()->isCurrent());
    queue->async(std::move(block));
  }
  std::vector<bool> calls, onMain;
};

class UserStepsTest : public StepFixture {
 protected:
  void SetUp() override {
    StepFixture::SetUp();
    // Handed to the steps in their facilities, never put in force.
    facilities = migration_testing::facilitiesFromSimulations();
    // The test keeps the same object, so it can hold answers and read requests while the steps use
    // it.
    facilities->pairedUnlock = unlock;
    services->addService_forName<EPSagaTransactionGetPasscodePasscode>(stash,
                                                                       EPSagaTransactionGetPasscodePasscode::kServiceName);
  }
  EPRoutingSlipEntryRef askForPasscode() { return entry("askForPasscode", EPSagaTransactionGetPasscode::kClass); }
  // Empty means that no answer was written, which is not the same as false.
  std::optional<bool> reenable(const EPRoutingSlipEntryRef& e) {
    return e->objectForKeyedSubscript("shouldReenablePairedUnlock").boolValue();
  }

  std::shared_ptr<SimulatedPairedUnlock> unlock = std::make_shared<SimulatedPairedUnlock>();
  platform::passcodeprompt::sim::SimulatedPasscodePrompts prompts;
  std::shared_ptr<EPSagaTransactionGetPasscodePasscode> stash = std::make_shared<EPSagaTransactionGetPasscodePasscode>();
};

TEST_F(UserStepsTest, PasscodeFromTheRequestNeedsOnlyThePairedUnlockAnswer) {
  stash->setPasscode("1234");
  unlock->setEnabled(true);
  // Without this the answer would come inside start() and the slip would be finished before the
  // checks below.
  unlock->holdAnswers(true);
  auto step = askForPasscode();
  auto slip = start({step});
  EXPECT_FALSE(completed(slip));
  // The stash already holds a passcode, so the step must not ask for another.
  EXPECT_EQ(prompts.showCalls(), 0u);
  unlock->releaseAnswers();
  env.runUntilIdle();
  ASSERT_TRUE(completed(slip));
  EXPECT_FALSE(slip->didFail());
  EXPECT_EQ(reenable(step), std::optional(true));
  EXPECT_EQ(stash->passcode(), std::optional<std::string>("1234"));
  EXPECT_FALSE(logs.contains("1234"));
  // The passcode is in no operand and not in the archive.
  const std::string archive(owner->lastArchive.begin(), owner->lastArchive.end());
  EXPECT_EQ(archive.find("1234"), std::string::npos);
}

TEST_F(UserStepsTest, PromptedPasscodeWaitsForTheUnlockAnswer) {
  unlock->holdAnswers(true);
  auto step = askForPasscode();
  auto slip = start({step});
  EXPECT_EQ(prompts.shownCount(), 1u);
  EXPECT_TRUE(prompts.lastShownWasDismissable());
  ASSERT_TRUE(prompts.enterPasscode("987654"));
  env.runUntilIdle();
  // The passcode is stored as soon as it is entered, while the step stays open for the other
  // answer.
  EXPECT_EQ(stash->passcode(), std::optional<std::string>("987654"));
  EXPECT_FALSE(completed(slip));
  unlock->releaseAnswers();
  env.runUntilIdle();
  ASSERT_TRUE(completed(slip));
  EXPECT_FALSE(slip->didFail());
  // The simulation was never switched on, so the answer is a written false and not an empty value.
  EXPECT_EQ(reenable(step), std::optional(false));
  EXPECT_TRUE(logs.contains("Received response from PairedUnlock: enabled=NO error=(null)"));
  EXPECT_FALSE(logs.contains("987654"));
  env.advance(60);  // the prompt limit was disarmed
  EXPECT_TRUE(step->errors().empty());
}

TEST_F(UserStepsTest, DismissedOrAlphanumericPromptFailsTheStep) {
  struct Case {
    bool dismiss;
    std::string text;
    bool stashCleared;
  };
  // The order counts: dismissing empties the stash, so the second round prompts again. With the
  // cases swapped, 0000 would still be there and no prompt would show.
  for (const auto& c : std::vector<Case>{{true, "User cancelled passcode entry", true},
                                         {false, "User has alpha numeric passcode", false}}) {
    SCOPED_TRACE(c.text);
    auto step = askForPasscode();
    auto slip = start({step});
    // A passcode the stash holds from elsewhere shows what each path does to it.
    stash->setPasscode("0000");
    ASSERT_TRUE(c.dismiss ? prompts.dismiss() : prompts.bailForAlphanumericPasscode());
    env.runUntilIdle();
    ASSERT_TRUE(completed(slip));
    EXPECT_EQ(errorTexts(step), std::vector<std::string>{kGetPasscodeDomain + ":0:" + c.text});
    EXPECT_EQ(stash->passcode().has_value(), !c.stashCleared);
    // 31 seconds go past the thirty-second limit, which must not add a second error.
    env.advance(31);
    EXPECT_EQ(step->errors().size(), 1u);
  }
}

TEST_F(UserStepsTest, NoPasscodeWithinThirtySecondsCancelsThePrompt) {
  unlock->holdAnswers(true);
  auto step = askForPasscode();
  auto slip = start({step});
  // 29 seconds leave the step open and one more makes 30, the limit itself.
  env.advance(29);
  EXPECT_FALSE(completed(slip));
  env.advance(1);
  ASSERT_TRUE(completed(slip));
  EXPECT_EQ(errorTexts(step), std::vector<std::string>{kGetPasscodeDomain + ":1:Timeout during passcode entry"});
  EXPECT_EQ(prompts.cancelCalls(), 1u);
  unlock->releaseAnswers();  // late: changes nothing
  env.runUntilIdle();
  // The answer came after the step had ended, so it must not write the operand.
  EXPECT_FALSE(reenable(step).has_value());
  EXPECT_EQ(step->errors().size(), 1u);
}

TEST_F(UserStepsTest, APromptThatCannotShowFailsOnceWithItsOwnError) {
  prompts.failNextShow(platform::Error::withDescription("com.orvix.passcodeprompt", 5, "no screen"));
  auto step = askForPasscode();
  auto slip = start({step});
  ASSERT_TRUE(completed(slip));
  EXPECT_EQ(errorTexts(step), std::vector<std::string>{"com.orvix.passcodeprompt:5:no screen"});
  env.advance(31);  // the limit still fires, and reports nothing more
  EXPECT_EQ(step->errors().size(), 1u);
  // A second completion might add no error to the entry, so the log is checked for it too.
  EXPECT_FALSE(logs.contains("which is not the running saga step"));
}

TEST_F(UserStepsTest, EnablePairedUnlockOnlyWhenItWasOnAndTheMachineIsPaired) {
  auto machine = VKStateMachine::create();
  services->addService_forName<VKStateMachine>(machine, EPSagaStepServiceName::kStateMachine);
  struct Case {
    std::optional<bool> wasOn;
    std::string state;
    bool enables;
  };
  // Paired unlock is switched on only when it was on before and the state is one of the two paired
  // ones; an unknown earlier setting counts as off.
  const std::vector<Case> cases = {{true, "paired", true},
                                   {true, "pairedConfigureState", true},
                                   {true, "unpaired", false},
                                   {false, "paired", false},
                                   {std::nullopt, "paired", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state + (c.wasOn ? (*c.wasOn ? " on" : " off") : " unknown"));
    machine->state()->setCurrentStateName(c.state);
    stash->setPasscode("1234");
    // Requests pile up over the rounds, so only the growth counts: the second case goes from 1 to
    // 2, the third stays at 2.
    const size_t before = unlock->requests().size();
    EPRoutingSlipEntry::Operands operands{
        {"mxrDeviceIdentifier", EPSagaOperandString::initWithString("device:new-phone")}};
    // An unknown setting is shown by leaving the operand out, not by a false value.
    if (c.wasOn) operands["shouldReenablePairedUnlock"] = EPSagaOperandNumber::initWithNumber(platform::Value(*c.wasOn ? 1 : 0));
    auto step = entry("enablePairedUnlock", EPSagaTransactionEnablePairedUnlock::kClass, operands);
    auto slip = start({step});
    ASSERT_TRUE(completed(slip));
    EXPECT_FALSE(slip->didFail());
    auto requests = unlock->requests();
    EXPECT_EQ(requests.size() - before, c.enables ? 1u : 0u);
    if (c.enables) {
      EXPECT_EQ(requests.back().kind, "enable");
      EXPECT_EQ(requests.back().passcode, "1234");
      EXPECT_FALSE(requests.back().key.has_value());
    }
    // The passcode goes once it has been used, and only then.
    EXPECT_EQ(stash->passcode().has_value(), !c.enables);
  }
  EXPECT_TRUE(logs.contains("Can't re-enable PairedUnlock because VK is in the unpaired state, not in the "
                            "paired/configure state (Watch is probably out-of-date)"));

  // A refusal by the platform is only logged here; the step still succeeds and the slip does not
  // fail.
  unlock->setEnableError(steptest::testError());
  machine->state()->setCurrentStateName("paired");
  stash->setPasscode("1234");
  auto failing = start({entry("enablePairedUnlock", EPSagaTransactionEnablePairedUnlock::kClass,
                              {{"shouldReenablePairedUnlock", EPSagaOperandNumber::initWithNumber(platform::Value(1))}})});
  EXPECT_FALSE(failing->didFail());
  EXPECT_TRUE(logs.contains("PairedUnlock error:"));
}

// A step handed no facility does what it does when the platform says no, and the walk goes on.
TEST_F(UserStepsTest, WithoutTheirFacilityTheStepsCompleteAsWhenThePlatformRefuses) {
  // An empty set, not an empty optional: start() would replace the latter with the simulations.
  facilities = VKMigrationFacilities{};
  auto machine = VKStateMachine::create();
  machine->state()->setCurrentStateName("paired");
  services->addService_forName<VKStateMachine>(machine, EPSagaStepServiceName::kStateMachine);
  // With a passcode in the stash the first step needs no prompt and is left with only the
  // paired-unlock answer.
  stash->setPasscode("1234");
  auto ask = askForPasscode();
  // The operand is set by hand and not linked to the first step's answer, which is false here and
  // would leave this step no reason to look for a manager.
  auto enable = entry("enablePairedUnlock", EPSagaTransactionEnablePairedUnlock::kClass,
                      {{"shouldReenablePairedUnlock", EPSagaOperandNumber::initWithNumber(platform::Value(1))}});
  auto clear = entry("clearAppData", EPSagaTransactionClearAppData::kClass);
  auto slip = start({ask, enable, clear});
  ASSERT_TRUE(completed(slip));
  EXPECT_FALSE(slip->didFail());
  EXPECT_EQ(reenable(ask), std::optional(false)) << "nothing could switch it on again";
  EXPECT_TRUE(logs.contains("Received response from PairedUnlock: enabled=NO"));
  EXPECT_TRUE(unlock->requests().empty()) << "the steps were handed no paired-unlock manager";
  EXPECT_FALSE(stash->passcode()) << "the passcode goes even when it cannot be used";
  EXPECT_TRUE(logs.contains("PairedUnlock error: no paired unlock manager"));
  EXPECT_TRUE(logs.contains("EPSagaTransactionClearAppData: no watch application manager"));
}

TEST_F(UserStepsTest, FakeSyncAndTheMigrationAppAreTakenDownByTheirRollbacks) {
  // The posted names are kept for the whole process, so those of earlier tests have to go first.
  platform::notify::testing::reset();
  auto whirlo = std::make_shared<RecordingWhirlo>();
  services->addService_forName<EPWhirloController>(whirlo, "EPWhirloController");
  // The last entry fails, so the three before it are rolled back.
  auto slip = start({entry("showFakeSync", EPSagaTransactionShowFakeSync::kClass),
                     entry("startMigrationSystemApp", EPSagaTransactionWhirloController::kClass,
                           {{"shutdownWhirlo", EPSagaOperandNumber::initWithNumber(platform::Value(true))}}),
                     entry("duplexo", EPSagaTransactionUpdateDuplexo::kClass), failing()});
  ASSERT_TRUE(completed(slip));
  EXPECT_EQ(platform::notify::testing::postedNames(), (std::vector<std::string>{VKMigrationShowFakeSyncKestroNotification,
                                                                       VKMigrationConsentExpiredKestroNotification}));
  // Switched on going forward and off by the rollback, with both calls made on the main queue.
  EXPECT_EQ(whirlo->calls, (std::vector<bool>{true, false}));
  EXPECT_EQ(whirlo->onMain, (std::vector<bool>{true, true}));
  // Stops at three because the fourth entry carries the error that started the rollback.
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(slip->entries()[i]->errors().empty());
}

TEST_F(UserStepsTest, FakeErrorMakesTheEngineRollBackWhatCameBefore) {
  auto before = entry("before", sagatest::ScriptedStep::kClass);
  auto fake = entry("fake", EPSagaTransactionFakeError::kClass);
  auto slip = start({before, fake, entry("after", sagatest::ScriptedStep::kClass)});
  ASSERT_TRUE(completed(slip));
  EXPECT_EQ(errorTexts(fake), std::vector<std::string>{"com.orvix.veskregistry.saga.FakeError:0:Fake Failure for testing"});
  // Only scripted steps write to the journal, so the failing step is absent; the lack of a line
  // for "after" shows that it never began.
  EXPECT_EQ(sagatest::Script::current().journal, (std::vector<std::string>{"forward:before", "rollback:before"}));
}

// Plays the watch's side with three answers: not answered yet, answered without error for success,
// and answered with an error for failure.
class PeerCompletion : public EPSagaTransactionWaitForWatchCompletionService {
 public:
  bool getWatchMigrationCompletionStatusWithError(platform::ErrorRef* error) override {
    ++asked;
    // The error is written only with an answer, and only when the caller gave somewhere to put it.
    if (answered && error) *error = peerError;
    return answered;
  }
  bool answered = false;
  platform::ErrorRef peerError;
  int asked = 0;
};

TEST_F(UserStepsTest, WaitForWatchCompletionTakesThePeersAnswerOrTimesOut) {
  // Runs until idle after posting, so the step has dealt with the notification when this returns.
  auto post = [&] {
    platform::NotificationCenter::shared()->postNotificationName_userInfo(
        EPSagaTransactionWaitForWatchCompletion::kNotificationName);
    env.runUntilIdle();
  };
  // No service: only the limit ends it.
  auto lone = entry("waitForWatch", EPSagaTransactionWaitForWatchCompletion::kClass);
  // With no service to ask, the notification alone must not end the step; 299 seconds plus 1 reach
  // the 300-second limit.
  auto timedOut = start({lone});
  post();
  env.advance(299);
  EXPECT_FALSE(completed(timedOut));
  env.advance(1);
  ASSERT_TRUE(completed(timedOut));
  EXPECT_EQ(errorTexts(lone), std::vector<std::string>{"com.orvix.veskregistry.saga."
                                                       "EPSagaTransactionWaitForWatchCompletionErrorDomain:0:"
                                                       "Migration timed out waiting for watch"});

  for (bool peerFails : {false, true}) {
    SCOPED_TRACE(peerFails);
    auto peer = std::make_shared<PeerCompletion>();
    if (peerFails) peer->peerError = steptest::testError(3);
    // Must come before start(), since the step asks its service as it begins. The second round
    // adds its own peer under the same name.
    services->addService_forName<EPSagaTransactionWaitForWatchCompletionService>(
        peer, EPSagaTransactionWaitForWatchCompletionService::kServiceName);
    auto step = entry("waitForWatch", EPSagaTransactionWaitForWatchCompletion::kClass);
    auto slip = start({step});
    EXPECT_EQ(peer->asked, 1);  // once at begin
    // The notification only makes the step ask again; while the peer has no answer, it goes on
    // waiting.
    post();
    EXPECT_FALSE(completed(slip));
    env.advance(100);
    peer->answered = true;
    post();
    ASSERT_TRUE(completed(slip));
    EXPECT_EQ(slip->didFail(), peerFails);
    // 100 seconds have passed already, so this ends at 400, well past the limit of 300.
    env.advance(300);  // the limit lost the race and reports nothing
    post();
    EXPECT_EQ(step->errors().size(), peerFails ? 1u : 0u);
    EXPECT_FALSE(logs.contains("which is not the running saga step"));
  }
}

class WaitForSyncTest : public StepFixture {
 protected:
  void SetUp() override {
    StepFixture::SetUp();
    registry = VKRegistryServer::create(migration_testing::facilitiesFromSimulations().keyBag);
    env.runUntilIdle();
    services->addService_forName(registry, EPSagaServiceNameVKRegistry);
    setCompatibility(1);
  }
  // Writes the value to one active device and waits for the write, so a step started next sees it.
  // In these tests 1 leaves the step waiting and 2 ends it.
  void setCompatibility(uint32_t value) {
    VKDeviceCollectionDiff diff(
        {{kActive, VKDeviceDiffType::update(
                       {{VKDevicePropertyIsActive, VKDevicePropertyDiffType::set(platform::Value(true))},
                        {_VKDevicePropertyCompatibilityState, VKDevicePropertyDiffType::set(platform::Value(value))}})}});
    registry->grabRegistryWithWriteBlockAsync([diff](const auto& collection, const auto&) {
      collection->applyDiff(diff);
      return std::optional<VKDeviceCollectionDiff>();
    });
    env.runUntilIdle();
  }
  EPRoutingSlipEntryRef waitEntry() { return entry("waitForSyncToStart", EPSagaTransactionWaitForSyncToStart::kClass); }

  const platform::UUID kActive = *platform::UUID::fromString("11111111-1111-4111-8111-111111111111");
  // Both parts count: a syncing state with the reunion type does not end the wait.
  platform::pairedsync::SessionState syncing{platform::pairedsync::kSessionStateSyncing, {"Contacts"},
                                             platform::pairedsync::kSessionTypeInitial};
  std::shared_ptr<VKRegistryServer> registry;
};

TEST_F(WaitForSyncTest, EndsOnTheFirstSignThatSyncStartedOrWillNotHappen) {
  enum class Sign { kSyncingAtBegin, kSyncLater, kStuckAtBegin, kStuckLater };
  for (Sign sign : {Sign::kSyncingAtBegin, Sign::kSyncLater, Sign::kStuckAtBegin, Sign::kStuckLater}) {
    SCOPED_TRACE(static_cast<int>(sign));
    // Set in every round, because kStuckAtBegin leaves 2 behind and the kStuckLater step would
    // otherwise end as it starts.
    setCompatibility(sign == Sign::kStuckAtBegin ? 2 : 1);
    platform::pairedsync::sim::SimulatedPairedSync sync(sign == Sign::kSyncingAtBegin ? syncing
                                                                                      : platform::pairedsync::SessionState{});
    auto step = waitEntry();
    auto slip = start({step});
    if (sign == Sign::kSyncLater || sign == Sign::kStuckLater) {
      env.advance(100);
      EXPECT_FALSE(completed(slip));
      // A reunion sync is not the one awaited.
      sync.setState({platform::pairedsync::kSessionStateSyncing, {"Contacts"}, platform::pairedsync::kSessionTypeReunion});
      env.runUntilIdle();
      EXPECT_FALSE(completed(slip));
      if (sign == Sign::kSyncLater) {
        sync.setState(syncing);
        env.runUntilIdle();
      } else {
        setCompatibility(2);
      }
    }
    ASSERT_TRUE(completed(slip));
    EXPECT_FALSE(slip->didFail());
    // The step must stop observing however it ended, including when the registry and not the sync
    // ended it.
    EXPECT_EQ(sync.observerCount(), 0u);
    env.advance(700);  // the limit went with the outcome
    EXPECT_TRUE(step->errors().empty());
  }
}

TEST_F(WaitForSyncTest, NoSyncWithinTenMinutesFailsAndALateStartChangesNothing) {
  platform::pairedsync::sim::SimulatedPairedSync sync;
  auto step = waitEntry();
  auto slip = start({step});
  env.advance(599);
  EXPECT_FALSE(completed(slip));
  env.advance(1);
  ASSERT_TRUE(completed(slip));
  EXPECT_EQ(errorTexts(step),
            std::vector<std::string>{"com.orvix.veskregistry.saga.EPSagaTransactionWaitForSyncToStart:0:Sync start timeout"});
  // Both signs that would have ended the wait now come too late; neither may add to the finished
  // step's errors.
  sync.setState(syncing);
  setCompatibility(2);
  env.runUntilIdle();
  EXPECT_EQ(step->errors().size(), 1u);
}

}  // namespace
