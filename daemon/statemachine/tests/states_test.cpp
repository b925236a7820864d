/*
 * Runs the pairing state machine on its own daemon queue against a recording delegate, and checks
 * where each event leads, what stays in the state record, which delegate calls are made and in
 * what order. The fixture tests share one pattern: set a delegate, resume the machine, put it in a
 * state directly or by events, clear the recorded calls, send one event, run the queues until idle
 * and compare. Answers from the helper, the messaging service and the registry can be withheld
 * through flags on the delegate, so a test can stop between two steps or answer late. The first
 * test checks the transition tables without a machine, and the last two check the delegate's
 * default answers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/foundation/VKPreferences.h"
#include "daemon/foundation/VKQueue.h"
#include "daemon/statemachine/VKPairingStates.h"
#include "daemon/statemachine/VKRecoveryManager.h"
#include "daemon/statemachine/VKRecoveryStepDeleteAccounts.h"
#include "daemon/statemachine/VKStateMachine.h"
#include "daemon/statemachine/testing/RecordingStateMachineDelegate.h"
#include "daemon/statemachine/testing/StateMachineTestObjects.h"
#include "framework/veskregistry/VKRegistryFunctions.h"
#include "platform/system/sim/simulated_system.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"

namespace {

// Stands in for whoever holds the machine in a puppet state. It records the events passed to it
// meanwhile, so a test can tell an event forwarded to the holder from one the machine acted on.
class Coordinator : public VKStateMachinePuppetDelegate {
 public:
  std::string className() const override { return "Coordinator"; }
  void stateMachine_didReceiveEvent(const std::shared_ptr<VKStateMachineInterface>&, const std::string& event) override {
    events.push_back(event);
  }
  std::vector<std::string> events;
};

// Turning a key off stores an empty value and not an explicit false, so code that reads the key
// afterwards meets the same case as when nothing was set.
void setPreference(const std::string& key, bool on) {
  auto prefs = VKPreferences::initWithDomain("com.orvix.VeskRegistry");
  prefs->setObject_forKeyedSubscript(on ? platform::Value(true) : platform::Value(), key);
  prefs->objectForKeyedSubscript(key);  // the write is queued; wait for it
}

// Gives each test its own queues, temporary directories, log capture and recording delegate. The
// delegate is shared by all machines a test starts, so its calls and recovery steps add up over
// the cases of a loop unless the test clears them.
class PairingStatesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    VKInstallPairingStates();
    VKStateMachine::registerArchivedClass();
  }

  // The directories are redirected first, so that everything made afterwards uses the temporary
  // ones. A fatal assertion in here also keeps the test body from running, so no test goes on with
  // a wrong state table.
  void SetUp() override {
    dir_.usePlatformDirectories();
    // Other suites of the process install states of their own.
    VKInstallPairingStates();
    {
      // The probe's step recording is its own, not the test's.
      StateMachineTestObjects probeObjects;
      // The probe runs without a delegate. If it does not come to rest in VKStateUnpaired, the
      // installed states are not the pairing ones and the results of the test would mean nothing.
      auto probe = VKStateMachine::create();
      VKQueue::registryDaemonQueue()->dispatchAsync([probe] { probe->resume(); });
      env_.runUntilIdle();
      ASSERT_TRUE(probe->currentState());
      ASSERT_EQ(probe->currentState()->className(), "VKStateUnpaired");
    }
    // The manager keeps its archive in the temporary directory and uses the same facilities as the
    // fixture's test objects. It must be in place before a machine runs, since leaving "unpaired"
    // already adds a recovery step to it.
    owner_->recoveryManager =
        VKRecoveryManager::initWithPath(dir_.file("RecoveryManager.archive"), stateMachine_.facilities());
    owner_->registryStatePath = dir_.stateDirectory();
  }

  // The machine lives on the registry daemon queue; the test reaches it there.
  void onDaemonQueue(std::function<void()> work) {
    // Running until idle also runs what the work itself queued, so when this returns a whole chain
    // of transitions may have passed. It does not wait for a state's timer; a test moves the clock
    // for that. It also makes it valid for the work to capture the caller's locals by reference.
    VKQueue::registryDaemonQueue()->dispatchAsync(std::move(work));
    env_.runUntilIdle();
  }

  // The delegate has to be set before resume, because resume enters the current state and that
  // entry already makes delegate calls. Without an argument a fresh machine is started, which
  // comes to rest in "unpaired".
  VKStateMachineRef start(VKStateMachineRef m = nullptr) {
    if (!m) m = VKStateMachine::create();
    m->setDelegate(owner_);
    owner_->machine = m;
    onDaemonQueue([m] { m->resume(); });
    return m;
  }

  void deliver(const VKStateMachineRef& m, const std::string& event) {
    onDaemonQueue([m, event] { m->processEvent(event); });
  }

  // Holds the machine in a state without its entry action, as the coordinator does, and
  // leaves it there with the event.
  void leavePuppetState(const VKStateMachineRef& m, const std::string& state, const std::string& event) {
    // Both calls are in one block, so nothing else on the daemon queue can get between entering
    // the puppet state and leaving it.
    onDaemonQueue([this, m, state, event] {
      m->setPuppetState_withDelegate(state, coordinator_);
      m->exitPuppetModeWithEvent(event);
    });
  }

  // A machine without a current state name gives "-", which matches no state, so a comparison
  // fails readably instead of dereferencing an empty optional.
  static std::string name(const VKStateMachineRef& m) { return m->state()->currentStateName().value_or("-"); }

  // Class names in the order the manager holds the steps; the tests compare that order as well as
  // the content.
  std::vector<std::string> steps() {
    std::vector<std::string> out;
    for (const auto& step : owner_->recoveryManager->recoverySteps()) out.push_back(step->className());
    return out;
  }

  // No recorded error becomes nullopt, so a test can expect "no error" and a given code with the
  // same comparison.
  static std::optional<int64_t> pairingErrorCode(const VKStateMachineRef& m) {
    auto error = m->state()->pairingError();
    if (!error) return std::nullopt;
    return error->code();
  }

  // Members are destroyed in reverse order, so the task environment, declared first, outlives the
  // machine's helpers and the delegate that use its queues.
  platform::testing::TaskEnvironment env_;
  StateMachineTestObjects stateMachine_;
  platform::testing::TempDir dir_;
  platform::testing::LogCapture log_;
  std::shared_ptr<RecordingStateMachineDelegate> owner_ = std::make_shared<RecordingStateMachineDelegate>();
  std::shared_ptr<Coordinator> coordinator_ = std::make_shared<Coordinator>();
};

// Guards the tables against misspelt names: an unknown event could never match, and a target
// without a class would leave the machine with no state to enter.
TEST(PairingStateTable, EveryRowNamesAKnownEventAndAStateWithAClass) {
  const std::vector<std::string> expectedOrder = {
      "unpaired",       "paired",
      "configure",      "enablingDaemons",
      "finalizePairing", "compatibilityCheckState",
      "compatibilityUpdateState", "pairedCompatibilityUpdateState",
      "pairedConfigureState", "bluetoothDiscovering",
      "bluetoothAdvertising", "completeBTMXRPairing",
      "triggerRecoveryManager", "migrationCheckState",
  };
  // A set drops duplicates, so the size check below counts distinct event names, and a name listed
  // twice would lower it.
  const std::set<std::string> events(VKStateMachineEventNames.begin(), VKStateMachineEventNames.end());
  const std::set<std::string> legacy(VKLegacyStateNames.begin(), VKLegacyStateNames.end());
  EXPECT_EQ(events.size(), 66u);

  std::vector<std::string> order;
  std::set<std::string> withClass;
  for (const auto& state : VKPairingStateClasses()) {
    order.push_back(state->stateName());
    withClass.insert(state->stateName());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(state->className().rfind("VKState", 0), 0u) << state->className();
  }
  EXPECT_EQ(order, expectedOrder);

  // The stored names are exactly the classes' names plus the legacy ones.
  std::set<std::string> all = withClass;
  all.insert(legacy.begin(), legacy.end());
  // The 14 states with a class and the 5 legacy names give the 19 checked next. A name in both
  // groups would be counted once and make the total fall short.
  EXPECT_EQ(all, std::set<std::string>(VKStateNames.begin(), VKStateNames.end()));
  EXPECT_EQ(all.size(), 19u);

  for (const auto& state : VKPairingStateClasses()) {
    auto table = state->eventStateTransitionTable();
    // Fatal, because the loop below dereferences the table.
    ASSERT_TRUE(table) << state->stateName();
    for (const auto& [event, target] : *table) {
      EXPECT_TRUE(events.count(event)) << state->stateName() << ": " << event;
      EXPECT_TRUE(withClass.count(target)) << state->stateName() << ": " << event << " -> " << target;
    }
    // Only the enabling step has a timer of its own, and no state starts a global one.
    EXPECT_EQ(state->timeout() > 0, state->stateName() == "enablingDaemons");
    EXPECT_FALSE(state->globalTimeoutEvent());
  }
}

// Follows one successful attempt through seven transitions. The compatibility stages are driven by
// single events, while the last event runs on through three states because the delegate answers at
// once.
TEST_F(PairingStatesTest, PairingRoadFromUnpairedToPaired) {
  auto m = VKStateMachine::create();
  // Must be set before the start: the entry of "unpaired" ends advertising and discovery only when
  // Bluetooth is on, and the assertion below expects both calls.
  m->state()->isBluetoothOn = true;
  m = start(m);
  EXPECT_EQ(name(m), "unpaired");
  EXPECT_EQ(owner_->callsNamed({"clearStateMachineTimeouts", "forceEndAdvertising", "forceEndDiscovery"}),
            (std::vector<std::string>{"clearStateMachineTimeouts", "forceEndAdvertising", "forceEndDiscovery"}));

  deliver(m, "QLNWobbetOOBPairRequest");
  EXPECT_EQ(name(m), "bluetoothAdvertising");
  EXPECT_EQ(steps(), (std::vector<std::string>{"VKRecoveryStepObliterate"}));
  EXPECT_EQ(owner_->count("_pathToVeskRegistryStateDirectory"), 1u);

  const auto deviceID = platform::UUID::random();
  // The device ID and the key are set only now because entering "unpaired" would have cleared
  // them. The ID turns up again in the registry call, and the key must be gone once pairing is
  // complete.
  m->state()->setDeviceID(deviceID);
  m->state()->setOperationOOBKey(platform::Data{1, 2, 3});
  leavePuppetState(m, "bluetoothAdvertising", "extensiblePairJumpToCheckState");
  EXPECT_EQ(name(m), "compatibilityCheckState");
  // The event given on leaving the puppet state goes to the machine and not to the holder.
  EXPECT_EQ(coordinator_->events, std::vector<std::string>{});

  deliver(m, "remotePairingModeRequestUpdate");
  EXPECT_EQ(name(m), "compatibilityUpdateState");
  deliver(m, "remotePairingModeRequestConfigure");
  EXPECT_EQ(name(m), "configure");
  EXPECT_EQ(m->state()->compatibilityState(), kVKCompatibilityStateConfigure);

  // Makes the delegate answer the messaging setup by itself, so "finalizePairing" does not wait
  // for the test to call a kept block.
  owner_->localPairingSetupAnswer = true;
  // Cleared here so that the call list below begins with the last event of the attempt.
  owner_->clearCalls();
  deliver(m, "remotePairingModeRequestNormal");
  // enablingDaemons -> (the helper answers) finalizePairing -> (messaging and registry answer) paired
  EXPECT_EQ(name(m), "paired");
  EXPECT_TRUE(m->state()->isPaired());
  EXPECT_FALSE(m->state()->isBusy());
  EXPECT_EQ(m->state()->pairingError(), nullptr);
  EXPECT_FALSE(m->state()->operationOOBKey());
  EXPECT_EQ(m->timer(), nullptr);
  // The order matters: the registry is told of the pairing only after messaging has finished its
  // setup, and the machine moves on only after that write. "startRecovery" is in the filter but
  // not in the expected list, which shows that a successful attempt never starts recovery.
  EXPECT_EQ(owner_->callsNamed({"enableDaemons", "MXRLocalPairingSetupCompletedWithBlock:",
                                "setIsPaired:withPairingID:withCompletion:", "processEvent:", "clearPairingTransaction",
                                "startRecovery"}),
            (std::vector<std::string>{
                "enableDaemons",
                "MXRLocalPairingSetupCompletedWithBlock:",
                "setIsPaired:withPairingID:withCompletion: YES " + deviceID.string(),
                "processEvent: mxrLocalPairingSetupCompleted",
                "clearPairingTransaction",  // finalize's completion
                "clearPairingTransaction",  // paired's entry
            }));
  // The obliterate step dates from leaving "unpaired"; the other four were added on the way to
  // "paired". They stay listed after success, but being listed is not a request to run them, as
  // the next check shows.
  EXPECT_EQ(steps(), (std::vector<std::string>{"VKRecoveryStepObliterate", "VKRecoveryStepDeleteAccounts",
                                               "VKRecoveryStepDisableDaemons", "VKRecoveryStepNuvariDeletePaymentCards",
                                               "VKRecoveryStepTriggerHealthSync"}));
  EXPECT_FALSE(owner_->recoveryManager->isRecoveryRequested());

  // The whole attempt went to the power log when the machine reached "paired".
  auto events = stateMachine_.powerLogEvents();
  ASSERT_EQ(events.size(), 1u);
  const auto& payload = events[0].payload;
  // A key is the old state, the event, the new state and a running number from 000. The steps to
  // "compatibilityUpdateState" and "configure" are 002 and 003, so leaving "configure" is 004 and
  // reaching "paired" is 006.
  for (const char* key : {"unpaired.QLNWobbetOOBPairRequest.bluetoothAdvertising.000",
                          "bluetoothAdvertising.extensiblePairJumpToCheckState.compatibilityCheckState.001",
                          "configure.remotePairingModeRequestNormal.enablingDaemons.004",
                          "enablingDaemons.daemonsEnabled.finalizePairing.005",
                          "finalizePairing.mxrLocalPairingSetupCompleted.paired.006"})
    EXPECT_EQ(payload.count(platform::Value(key)), 1u) << key;
}

// Entering "unpaired" wipes what an earlier attempt left in the record. On the way out, the device
// named by the request is taken over for the companion passcode request alone; the two other
// requests leave the device ID empty.
TEST_F(PairingStatesTest, UnpairedClearsTheAttemptAndItsExitKeepsOnlyAPasscodeRequestsDevice) {
  struct Case {
    const char* event;
    const char* next;
    bool keepsRequestedDevice;
  };
  for (const Case& c : {Case{"QLNCompanionPasscodePairRequest", "bluetoothDiscovering", true},
                        Case{"QLNCompanionOOBPairRequest", "bluetoothDiscovering", false},
                        Case{"QLNWobbetPasscodePairRequest", "bluetoothAdvertising", false}}) {
    SCOPED_TRACE(c.event);
    // Filled with leftovers of an earlier attempt, so the checks after the start show that they
    // were removed and not merely never set.
    auto record = std::make_shared<VKStateMachineState>();
    record->setDeviceID(platform::UUID::random());
    record->setAdvertisedName(std::string("Phone"));
    record->setLastCompatibilityDialogDisplayDate(platform::Date::now());
    record->setOperationOOBKey(platform::Data{9});
    auto m = start(VKStateMachine::initWithStateMachineState(record));
    EXPECT_EQ(name(m), "unpaired");
    EXPECT_FALSE(record->deviceID());
    EXPECT_FALSE(record->advertisedName());
    EXPECT_FALSE(record->lastCompatibilityDialogDisplayDate());
    EXPECT_FALSE(record->operationOOBKey());
    EXPECT_EQ(owner_->count("forceEndAdvertising"), 0u);  // Bluetooth is off

    const auto requested = platform::UUID::random();
    // Set after the start and before the event, since it is read when "unpaired" is left. It is
    // set in all three cases, so the differing results come from the event alone.
    record->qlnPairRequestDeviceID = requested;
    deliver(m, c.event);
    EXPECT_EQ(name(m), c.next);
    EXPECT_EQ(record->deviceID(), c.keepsRequestedDevice ? std::optional(requested) : std::nullopt);
    // One obliterate step, however often pairing starts.
    EXPECT_EQ(steps(), (std::vector<std::string>{"VKRecoveryStepObliterate"}));
  }
}

// The companion may have asked for a stage before the check state is reached. A stored 2 leads
// straight on to the update state and 3 to "configure"; 0, 1 and 4 name no stage to jump to, and
// the machine stays in the check.
TEST_F(PairingStatesTest, CompatibilityCheckJumpsToTheStageTheCompanionAlreadyAskedFor) {
  struct Case {
    uint16_t stored;
    const char* landsIn;
  };
  for (const Case& c : {Case{0, "compatibilityCheckState"}, Case{1, "compatibilityCheckState"},
                        Case{2, "compatibilityUpdateState"}, Case{3, "configure"}, Case{4, "compatibilityCheckState"}}) {
    SCOPED_TRACE(c.stored);
    auto m = start();
    m->state()->lastReceivedCompatibilityState = c.stored;
    onDaemonQueue([this, m] { m->setPuppetState_withDelegate("bluetoothAdvertising", coordinator_); });
    // Between entering and leaving the puppet state, so that notifications from the first are not
    // counted with those of the second.
    owner_->clearCalls();
    onDaemonQueue([m] { m->exitPuppetModeWithEvent("extensiblePairJumpToCheckState"); });
    EXPECT_EQ(name(m), c.landsIn);
    const bool jumped = std::string(c.landsIn) != "compatibilityCheckState";
    // Told once per state entered and once at the commit.
    EXPECT_EQ(owner_->count("notifyStateChangedWithCompletion:"), jumped ? 3u : 2u);
    // The captured log is not emptied between cases, but the text contains the target state. The
    // message for stored value 2 therefore cannot satisfy the check for 3.
    EXPECT_EQ(log_.contains(std::string("state entry() returned state ") + c.landsIn +
                            ". Proceeding with stale event extensiblePairJumpToCheckState."),
              jumped);
    // The jumped-through check state's exit records nothing for the event that entered it.
    EXPECT_EQ(m->state()->pairingError(), nullptr);
    // Of the states reached here, "configure" is the one whose entry asks for the recovery
    // manager.
    EXPECT_EQ(owner_->count("sharedRecoveryManager") > 0, std::string(c.landsIn) == "configure");
  }
}

// Leaves each state with a failing event and checks the next state, the recorded error code and
// whether recovery starts. Each case has a new machine, so an error from one case cannot appear in
// the next.
TEST_F(PairingStatesTest, FailureEventsEndInRecoveryWithTheFirstPairingError) {
  struct Case {
    const char* state;
    const char* event;
    std::optional<int64_t> code;  // recorded pairing error
    const char* next = "triggerRecoveryManager";
    std::optional<int64_t> earlier = std::nullopt;  // recorded before the event
  };
  // A nullopt code beside the recovery state means that recovery runs without a recorded error.
  // Two rows stay where they are, and for those neither an error nor recovery is expected. The two
  // "diskFull" rows for "configure" belong together: with no earlier error the code becomes 27,
  // but with 22 already recorded it stays 22.
  const std::vector<Case> cases = {
      {"compatibilityCheckState", "lostQLNConnectionToClient", 8},
      {"compatibilityCheckState", "pairingClientSuspended", 26},
      {"compatibilityCheckState", "QLNUnpairRequest", 16},
      {"compatibilityCheckState", "restarted", 11},
      {"compatibilityUpdateState", "MXRUnpairRequest", 15},
      {"compatibilityUpdateState", "QLNActivationFailed", 17},
      {"compatibilityUpdateState", "QLNWobbetOOBPairRequest", 16},
      {"compatibilityUpdateState", "restarted", std::nullopt, "compatibilityUpdateState"},
      {"configure", "QLNCompanionOOBPairRequest", 16},
      {"configure", "QLNAbortPairing", 19},
      {"configure", "initialPropertiesSendFailure", 22},
      {"configure", "remotePairingModeRequestFailedToSend", 24},
      {"configure", "diskFull", 27},
      {"configure", "diskFull", 22, "triggerRecoveryManager", 22},  // the first failure stays
      {"enablingDaemons", "restarted", 11},
      {"enablingDaemons", "QLNAbortPairing", 19},
      {"enablingDaemons", "diskFull", 27},
      {"enablingDaemons", "lostQLNConnectionToClient", std::nullopt, "enablingDaemons"},
      {"completeBTMXRPairing", "restarted", 11},
      {"bluetoothAdvertising", "restarted", std::nullopt},
      {"bluetoothDiscovering", "restarted", std::nullopt},
      {"finalizePairing", "QLNAbortPairing", std::nullopt},
      {"finalizePairing", "mxrLocalPairingAPIFailure", std::nullopt},
      {"migrationCheckState", "restarted", std::nullopt},
      // Not a pairing state: the record keeps nothing.
      {"pairedConfigureState", "QLNActivationFailed", std::nullopt},
      {"pairedConfigureState", "remotePairingModeRequestFailedToSend", std::nullopt},
      {"paired", "MXRUnpairRequest", std::nullopt},
      {"pairedCompatibilityUpdateState", "QLNUnpairRequest", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " + " + c.event);
    auto m = start();
    // The earlier error is set after the puppet state has been entered, on the queue that owns the
    // record, and before the failing event can record one of its own.
    onDaemonQueue([this, m, &c] {
      m->setPuppetState_withDelegate(c.state, coordinator_);
      if (c.earlier) m->state()->setPairingError(vkGetPairingError(*c.earlier));
    });
    owner_->clearCalls();
    onDaemonQueue([m, &c] { m->exitPuppetModeWithEvent(c.event); });
    EXPECT_EQ(name(m), c.next);
    EXPECT_EQ(pairingErrorCode(m), c.code);
    // Converted to a string to compare the text; two const char pointers would be compared by
    // address.
    const bool recovers = std::string(c.next) == "triggerRecoveryManager";
    EXPECT_EQ(owner_->count("startRecovery"), recovers ? 1u : 0u);
    if (recovers) {
      EXPECT_TRUE(log_.contains("starting enhanced recovery"));
    }
  }
}

// A silent helper must not block pairing. When the timer runs out the machine goes on to
// "finalizePairing" as if the daemons had answered, and no pairing error is recorded.
TEST_F(PairingStatesTest, EnablingDaemonsMovesOnAfterItsTimerWhenTheHelperNeverAnswers) {
  owner_->helperAnswers = false;
  for (bool extended : {false, true}) {
    SCOPED_TRACE(extended);
    // Written before the machine gets to "enablingDaemons", so the timer started there can take
    // the longer time into account.
    setPreference("extendedPairingTimers", extended);
    auto m = start();
    leavePuppetState(m, "compatibilityCheckState", "remotePairingModeRequestNormal");
    ASSERT_EQ(name(m), "enablingDaemons");
    EXPECT_TRUE(m->isAlmostPaired());
    // The clock is stopped one second short and then moved by that second: 9 and 1 for the normal
    // timer, 19 and 1 for the extended one. This catches a timer that is too short as well as one
    // that is too long.
    const double seconds = extended ? 20 : 10;
    env_.advance(seconds - 1);
    EXPECT_EQ(name(m), "enablingDaemons");
    env_.advance(1);
    EXPECT_EQ(name(m), "finalizePairing");  // waits for the messaging service now
    EXPECT_EQ(m->timer(), nullptr);
    EXPECT_EQ(pairingErrorCode(m), std::nullopt);
    setPreference("extendedPairingTimers", false);
  }
}

// Two answers are needed in turn: messaging must report its setup, then the registry must report
// its write. Both are withheld here, so the state between them can be examined.
TEST_F(PairingStatesTest, FinalizePairingWaitsForMessagingAndTheRegistryWrite) {
  for (bool success : {true, false}) {
    SCOPED_TRACE(success);
    owner_->clearCalls();
    // Blocks kept from the previous round would otherwise be counted, and the front one would
    // belong to the earlier machine.
    owner_->pendingSetupBlocks.clear();
    // The delegate then keeps the completion of the registry write for the test to call, instead
    // of completing it.
    owner_->registryWritesComplete = false;
    auto m = start();
    const auto deviceID = platform::UUID::random();
    m->state()->setDeviceID(deviceID);
    m->state()->setOperationOOBKey(platform::Data{7});
    leavePuppetState(m, "enablingDaemons", "daemonsEnabled");
    ASSERT_EQ(name(m), "finalizePairing");
    ASSERT_EQ(owner_->pendingSetupBlocks.size(), 1u);

    // The answer comes on the messaging service's queue; the state goes back to the
    // registry daemon queue before it touches anything.
    auto block = owner_->pendingSetupBlocks.front();
    RecordingStateMachineDelegate::messagingQueue()->async([block, success] { block(success); });
    env_.runUntilIdle();
    // On failure the registry must not be told of a pairing at all; the failure event leads to
    // recovery instead.
    if (!success) {
      EXPECT_EQ(name(m), "triggerRecoveryManager");
      EXPECT_EQ(owner_->count("processEvent: mxrLocalPairingAPIFailure"), 1u);
      EXPECT_EQ(owner_->callsNamed({"setIsPaired:withPairingID:withCompletion:"}).size(), 0u);
      EXPECT_EQ(owner_->count("startRecovery"), 1u);
      continue;
    }
    EXPECT_EQ(owner_->count("setIsPaired:withPairingID:withCompletion: YES " + deviceID.string()), 1u);
    EXPECT_EQ(name(m), "finalizePairing");  // until the registry has written the flag
    // The key is still held while the write is pending and goes away only with the move to
    // "paired".
    EXPECT_TRUE(m->state()->operationOOBKey());
    ASSERT_EQ(owner_->pendingSetIsPairedCompletions.size(), 1u);
    VKQueue::registryDaemonQueue()->dispatchAsync(owner_->pendingSetIsPairedCompletions.front());
    owner_->pendingSetIsPairedCompletions.clear();
    env_.runUntilIdle();
    EXPECT_EQ(name(m), "paired");
    EXPECT_FALSE(m->state()->operationOOBKey());
    EXPECT_EQ(owner_->count("clearPairingTransaction"), 2u);
  }
}

// The messaging service may answer long after the machine has gone. The kept block must cope with
// a destroyed machine and with one that is alive but invalidated, without a single delegate call
// in either case.
TEST_F(PairingStatesTest, FinalizeAnswersForAGoneOrInvalidatedMachineDoNothing) {
  for (bool destroy : {true, false}) {
    SCOPED_TRACE(destroy ? "destroyed" : "invalidated");
    owner_->pendingSetupBlocks.clear();
    auto m = start();
    leavePuppetState(m, "enablingDaemons", "daemonsEnabled");
    ASSERT_EQ(owner_->pendingSetupBlocks.size(), 1u);
    auto block = owner_->pendingSetupBlocks.front();
    owner_->pendingSetupBlocks.clear();
    if (destroy)
      m.reset();
    else
      onDaemonQueue([m] { m->invalidate(); });
    // Cleared after the teardown, so that only calls caused by the late answer can appear.
    owner_->clearCalls();
    block(true);
    env_.runUntilIdle();
    EXPECT_EQ(owner_->calls(), std::vector<std::string>{});
  }
}

// Here the machine is alive and valid but has moved on to recovery. The answer belongs to a state
// that has been left, so neither success nor failure may mark the device paired or start recovery
// a second time.
TEST_F(PairingStatesTest, ALateSetupAnswerAfterTheAttemptFailedMarksNothingPaired) {
  for (bool success : {true, false}) {
    SCOPED_TRACE(success);
    owner_->pendingSetupBlocks.clear();
    auto m = start();
    leavePuppetState(m, "enablingDaemons", "daemonsEnabled");
    ASSERT_EQ(owner_->pendingSetupBlocks.size(), 1u);
    deliver(m, "QLNAbortPairing");
    ASSERT_EQ(name(m), "triggerRecoveryManager");
    owner_->clearCalls();
    owner_->pendingSetupBlocks.front()(success);
    env_.runUntilIdle();
    EXPECT_EQ(owner_->calls(), std::vector<std::string>{});
    EXPECT_EQ(name(m), "triggerRecoveryManager");
  }
}

// Restores a machine from archived bytes for each stored state name. The start brings a
// "restarted" event, and an event queued before the start follows it, so the expected state is the
// result of both.
TEST_F(PairingStatesTest, RestartedFromEachPersistedStateThenTheQueuedEvents) {
  struct Case {
    const char* persisted;
    const char* after;  // after "restarted" and the queued "remotePairingModeRequestNormal"
    std::optional<int64_t> code = std::nullopt;
    bool startsRecovery = true;
  };
  // For example, "compatibilityUpdateState" ignores "restarted" and then follows the queued event
  // to "enablingDaemons". "configure" takes "restarted" to recovery with code 11, and the queued
  // event no longer moves it from there.
  const std::vector<Case> cases = {
      {"unpaired", "unpaired", std::nullopt, false},
      {"paired", "paired", std::nullopt, false},
      {"pairedCompatibilityUpdateState", "paired", std::nullopt, false},
      {"pairedConfigureState", "paired", std::nullopt, false},
      {"compatibilityUpdateState", "enablingDaemons", std::nullopt, false},  // "restarted" is not listed
      {"compatibilityCheckState", "triggerRecoveryManager", 11},
      {"configure", "triggerRecoveryManager", 11},
      {"enablingDaemons", "triggerRecoveryManager", 11},
      {"completeBTMXRPairing", "triggerRecoveryManager", 11},
      {"bluetoothAdvertising", "triggerRecoveryManager"},
      {"bluetoothDiscovering", "triggerRecoveryManager"},
      {"finalizePairing", "triggerRecoveryManager"},
      {"migrationCheckState", "triggerRecoveryManager"},
      {"triggerRecoveryManager", "triggerRecoveryManager"},
  };
  // Keeps a machine that reaches "enablingDaemons" there; an answering helper would carry it on to
  // the next state before the check.
  owner_->helperAnswers = false;
  auto restore = [&](const std::string& persisted) {
    auto record = std::make_shared<VKStateMachineState>();
    record->setCurrentStateName(persisted);
    // Going through the archiver and back shows that the state name survives as stored data, which
    // a machine built directly from the record would not.
    auto bytes = platform::KeyedArchiver::archivedDataWithRootObject(VKStateMachine::initWithStateMachineState(record));
    EXPECT_TRUE(bytes);
    auto m = platform::KeyedUnarchiver::unarchivedObjectOfClass<VKStateMachine>("VKStateMachine", *bytes);
    EXPECT_NE(m, nullptr);
    m->setDelegate(owner_);
    owner_->machine = m;
    onDaemonQueue([m] {
      m->processEvent("remotePairingModeRequestNormal");  // queued until the start
      m->resume();
    });
    return m;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.persisted);
    owner_->clearCalls();
    auto m = restore(c.persisted);
    ASSERT_NE(m, nullptr);
    EXPECT_FALSE(m->invalidated());
    EXPECT_EQ(name(m), c.after);
    EXPECT_EQ(pairingErrorCode(m), c.code);
    EXPECT_EQ(owner_->count("startRecovery"), c.startsRecovery ? 1u : 0u);
  }

  // Legacy names have no class: the machine asks for recovery, stops and drops what was queued.
  for (const char* persisted : VKLegacyStateNames) {
    SCOPED_TRACE(persisted);
    // A new manager with its own archive for each name, so a recovery request left by the previous
    // name cannot satisfy the check below.
    owner_->recoveryManager = VKRecoveryManager::initWithPath(dir_.file(std::string(persisted) + ".archive"),
                                                              stateMachine_.facilities());
    owner_->clearCalls();
    auto m = restore(persisted);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->invalidated());
    EXPECT_EQ(name(m), "triggerRecoveryManager");
    EXPECT_TRUE(owner_->recoveryManager->isRecoveryRequested());
    EXPECT_TRUE(log_.contains(std::string("Missing state ") + persisted + " in state table"));
    // Recovery is requested from the manager but not started through the delegate, unlike when the
    // machine enters the recovery state normally. With no call to enable the daemons either, the
    // queued event had no effect.
    EXPECT_EQ(owner_->count("startRecovery"), 0u);
    EXPECT_EQ(owner_->count("enableDaemons"), 0u);
  }
}

// Moves among the states of a paired device in one continuous run, so each step begins from what
// the one before left in the record.
TEST_F(PairingStatesTest, PairedRoadsAmongPairedStatesAndMigration) {
  auto m = start();
  onDaemonQueue([this, m] { m->setPuppetState_withDelegate("migrationCheckState", coordinator_); });
  deliver(m, "remotePairingModeRequestNormal");  // the migration step holds the machine
  EXPECT_EQ(coordinator_->events, std::vector<std::string>{"remotePairingModeRequestNormal"});
  onDaemonQueue([m] { m->exitPuppetModeWithEvent("migrationJumpToCompatibilityUpdateState"); });
  EXPECT_EQ(name(m), "pairedCompatibilityUpdateState");
  EXPECT_TRUE(m->state()->isPaired());

  // A re-entry changes nothing in the record but is announced.
  m->state()->setDeviceID(platform::UUID::random());
  // Comparing the archived bytes covers everything the machine stores at once, so no single field
  // has to be named.
  const auto before = *platform::KeyedArchiver::archivedDataWithRootObject(m);
  owner_->clearCalls();
  // This state lists the event with itself as the target, so it is entered again. In "paired" the
  // same event is not listed and is ignored, as shown further down.
  deliver(m, "bluetoothOff");
  EXPECT_EQ(name(m), "pairedCompatibilityUpdateState");
  EXPECT_EQ(*platform::KeyedArchiver::archivedDataWithRootObject(m), before);
  // One notification for the state entered again and one for the commit, the same count as for a
  // move to a different state.
  EXPECT_EQ(owner_->count("notifyStateChangedWithCompletion:"), 2u);

  m->state()->setLastCompatibilityDialogDisplayDate(platform::Date::now());
  deliver(m, "remotePairingModeRequestConfigure");
  EXPECT_EQ(name(m), "pairedConfigureState");
  EXPECT_FALSE(m->state()->lastCompatibilityDialogDisplayDate());
  deliver(m, "remotePairingModeRequestNormal");
  EXPECT_EQ(name(m), "paired");
  EXPECT_EQ(m->state()->compatibilityState(), kVKCompatibilityStateNormal);

  deliver(m, "remotePairingModeRequestUpdate");
  EXPECT_EQ(name(m), "pairedCompatibilityUpdateState");
  deliver(m, "remotePairingModeRequestNormal");
  deliver(m, "bluetoothOff");  // not listed in paired: ignored
  EXPECT_EQ(name(m), "paired");
  EXPECT_TRUE(log_.contains("Ignoring unmatched event bluetoothOff (in state VKStatePaired)"));

  owner_->clearCalls();
  deliver(m, "MXRUnpairRequest");
  EXPECT_EQ(name(m), "triggerRecoveryManager");
  EXPECT_EQ(owner_->count("startRecovery"), 1u);
  // Unpairing a paired device is not a failed attempt, so recovery starts without a pairing error.
  EXPECT_EQ(m->state()->pairingError(), nullptr);
}

// The order of the recorded answers shows whether a callback ran inside the call or later. Both
// parts make their calls from the queue that answers, where a synchronous callback would be
// easiest to overlook.
TEST(VKStateMachineDelegateDefaults, FixedAnswersComeAsynchronouslyOnTheNamedQueue) {
  platform::testing::TaskEnvironment env;
  platform::testing::TempDir dir;
  dir.usePlatformDirectories();
  RecordingStateMachineDelegate owner;
  VKStateMachineDelegate& d = owner;
  auto queue = platform::DispatchQueue::create("test.caller");

  // The answers are noted from queue callbacks, so the list is guarded against callbacks that run
  // on different threads.
  std::mutex mutex;
  std::vector<std::string> answers;
  auto note = [&](std::string what) {
    std::lock_guard<std::mutex> lock(mutex);
    answers.push_back(std::move(what));
  };
  // Called from the queue that is to answer: an answer made inside the call would come
  // before "returned".
  queue->async([&] {
    // The callbacks capture locals by reference. This is valid because the test runs the queues
    // until idle before any of those locals goes out of scope.
    d.getBluetoothPairedPeersWithQueue_andCompletion(queue, [&](bool ok, const auto& peers) {
      note(std::string(queue->isCurrent() ? "on queue: " : "elsewhere: ") + "peers " + (ok ? "YES" : "NO") +
           (peers ? " list" : " none"));
    });
    d.unpairBluetoothDevicesWithPeers_andQueue_andCompletion({}, queue, [&](bool ok) {
      note(std::string(queue->isCurrent() ? "on queue: " : "elsewhere: ") + "unpair " + (ok ? "YES" : "NO"));
    });
    note("returned");
  });
  env.runUntilIdle();
  // The peers request reports success with no list at all, which the text keeps apart from success
  // with a list.
  EXPECT_EQ(answers, (std::vector<std::string>{"returned", "on queue: peers YES none", "on queue: unpair YES"}));

  answers.clear();
  VKQueue::registryDaemonQueue()->dispatchAsync([&] {
    d.MXRLocalPairingConnectDeviceWithBlock([&](bool ok) { note(std::string("connect ") + (ok ? "YES" : "NO")); });
    d.getAdvertisedNameFromDeviceID_withCompletion(platform::UUID::random(), [&](const auto& name) {
      note(name ? "name " + *name : "name none");
    });
    note("returned");
  });
  env.runUntilIdle();
  EXPECT_EQ(answers, (std::vector<std::string>{"returned", "connect NO", "name none"}));

  EXPECT_FALSE(d.isBluetoothPaired(platform::UUID::random()));
  EXPECT_FALSE(d.getOOBKey());
  EXPECT_EQ(d.getPairedPeer(platform::UUID::random()), nullptr);
  EXPECT_EQ(d.getPeerForPairingID(platform::UUID::random()), nullptr);

  // A missing manager and a manager without steps both count as having none; one added step
  // changes the answer.
  EXPECT_FALSE(d.hasRecoverySteps());  // no manager
  owner.recoveryManager =
      VKRecoveryManager::initWithPath(dir.file("RecoveryManager.archive"), VKStateMachineFacilities::inForce());
  EXPECT_FALSE(d.hasRecoverySteps());
  owner.recoveryManager->addRecoveryStep(VKRecoveryStepDeleteAccounts::create());
  EXPECT_TRUE(d.hasRecoverySteps());
  // Lets work still queued finish while the delegate and the temporary directory exist.
  env.runUntilIdle();
}

// Goes through all four combinations of the two inputs. Only an internal install without the
// preference gives true, and as that case stores no value for the key, collecting is the default
// there.
TEST(VKStateMachineDelegateDefaults, StackshotsOnlyOnInternalInstallsUnlessTurnedOff) {
  platform::testing::TaskEnvironment env;
  platform::testing::TempDir dir;
  dir.usePlatformDirectories();
  platform::system::sim::SimulatedSystem device;
  RecordingStateMachineDelegate owner;
  VKStateMachineDelegate& d = owner;
  struct Case {
    bool internal, turnedOff, expected;
  };
  for (const Case& c : {Case{false, false, false}, Case{false, true, false}, Case{true, false, true},
                        Case{true, true, false}}) {
    SCOPED_TRACE(::testing::Message() << c.internal << c.turnedOff);
    device.setInternalInstall(c.internal);
    setPreference("shouldNotCollectPairingPerfStackshots", c.turnedOff);
    EXPECT_EQ(d.isInternalInstall(), c.internal);
    EXPECT_EQ(d.shouldCollectPairingPerfStackshots(), c.expected);
  }
}

}  // namespace
