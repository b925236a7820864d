/*
 * Drives the state machine through a small table of test states and checks its transitions,
 * timers, archiving, puppet mode and recovery. The states append their entries and exits to one
 * shared list, so a test can compare the exact order of actions, while the owner counts state
 * change notices. Events and resumes are posted to the registry daemon queue and drained, because
 * the machine stops the process when an event arrives from elsewhere. The state table has to be
 * installed before a machine is made, and a machine holds its events until it is resumed.
 */
#include "daemon/statemachine/VKStateMachine.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "daemon/foundation/VKDataFileHelpers.h"
#include "daemon/foundation/VKPreferences.h"
#include "daemon/foundation/VKQueue.h"
#include "daemon/statemachine/VKRecoveryManager.h"
#include "daemon/statemachine/testing/RecordingStateMachineDelegate.h"
#include "daemon/statemachine/testing/StateMachineTestObjects.h"
#include "framework/veskregistry/VKRegistryFunctions.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"

namespace {

// What the test states did, in order.
std::vector<std::string>& actions() {
  // One list serves all states because their actions are const and cannot record into the object.
  // It outlives a single test, so the fixture empties it.
  static std::vector<std::string> a;
  return a;
}

// A state described by data alone. A timeout of -1 means no timer is armed on entry. The class
// name differs from the state name on purpose, since the machine's log lines show the class name
// while transition tables use the state name.
class TestState : public VKState {
 public:
  TestState(std::string name, VKStateTransitionTable table, double timeout = -1,
            std::optional<std::string> jump = std::nullopt)
      : name_(std::move(name)), table_(std::move(table)), timeout_(timeout), jump_(std::move(jump)) {}
  std::string className() const override { return "TestState_" + name_; }
  std::string stateName() const override { return name_; }
  std::optional<VKStateTransitionTable> eventStateTransitionTable() const override { return table_; }
  double timeout() const override { return timeout_; }
  std::optional<std::string> entry_event(VKStateMachineState& state, const std::string& event) const override {
    // The record still names the previous state while an entry action runs.
    actions().push_back("entry " + name_ + " " + event + " (at " + state.currentStateName().value_or("-") + ")");
    // A returned name sends the machine straight on to that state with the same event; an empty
    // result lets it stay here.
    return jump_;
  }
  void exit_event(VKStateMachineState&, const std::string& event) const override {
    actions().push_back("exit " + name_ + " " + event);
  }

 private:
  std::string name_;
  VKStateTransitionTable table_;
  double timeout_;
  std::optional<std::string> jump_;
};

// Naming a global timeout event makes the 30 seconds passed here the length of a global timer, and
// the 5 seconds below become the ordinary local timer that runs beside it. The table has no row
// for "timeout", so the local timer running out changes nothing, while "again" re-enters the same
// state.
class GlobalTimeoutState : public TestState {
 public:
  GlobalTimeoutState() : TestState("globalState", {{"globalTimeout", "unpaired"}, {"again", "globalState"}}, 30) {}
  std::optional<std::string> globalTimeoutEvent() const override { return "globalTimeout"; }
  double inAdditionToAGlobalTimeoutHeresALocalTimeout() const override { return 5; }
};

// "legacyState" is named by a transition but has no entry here, which is how a test reaches a
// missing state. "enablingDaemons" has no "restarted" row, so a machine restored there ignores
// that event, whereas "triggerRecoveryManager" re-enters itself on it.
std::vector<VKStateRef> testStates() {
  return {
      std::make_shared<TestState>("unpaired", VKStateTransitionTable{{"start", "enablingDaemons"},
                                                                     {"jump", "passThrough"},
                                                                     {"toLegacy", "legacyState"},
                                                                     {"toGlobal", "globalState"},
                                                                     {"restarted", "unpaired"}}),
      std::make_shared<TestState>("enablingDaemons",
                                  VKStateTransitionTable{{"timeout", "unpaired"}, {"daemonsEnabled", "paired"}},
                                  10),
      std::make_shared<TestState>("passThrough", VKStateTransitionTable{}, -1, "paired"),
      std::make_shared<TestState>("paired", VKStateTransitionTable{{"unpair", "unpaired"}, {"restarted", "paired"}}),
      std::make_shared<TestState>("triggerRecoveryManager",
                                  VKStateTransitionTable{{"restarted", "triggerRecoveryManager"}}),
      std::make_shared<GlobalTimeoutState>(),
  };
}

class Owner : public RecordingStateMachineDelegate {
 public:
  // Only the count is kept; the completion is dropped without being run.
  void notifyStateChangedWithCompletion(std::function<void()>) override { ++stateChanges; }
  VKRecoveryManagerRef sharedRecoveryManager() override { return recovery; }
  // Posts the event instead of handing it over directly, so it runs after the block now on the
  // queue has finished. The weak pointer lets a machine that has gone away in the meantime miss
  // the event without harm.
  void processEvent(const std::string& event) override {
    posted.push_back(event);
    std::weak_ptr<VKStateMachine> weak = machine;
    VKQueue::registryDaemonQueue()->dispatchAsync([weak, event] {
      if (auto m = weak.lock()) m->processEvent(event);
    });
  }
  int stateChanges = 0;
  std::vector<std::string> posted;
  VKRecoveryManagerRef recovery;
  std::weak_ptr<VKStateMachine> machine;
};

// Takes the place of the transition table in puppet mode, recording each event it is handed.
class Puppeteer : public VKStateMachinePuppetDelegate {
 public:
  std::string className() const override { return "Puppeteer"; }
  void stateMachine_didReceiveEvent(const std::shared_ptr<VKStateMachineInterface>&, const std::string& event) override {
    events.push_back(event);
  }
  std::vector<std::string> events;
};

class VKStateMachineTest : public ::testing::Test {
 protected:
  // The provider must be in place before the first machine is created. The class is registered
  // once here because the unarchiving calls below name it without passing a class table.
  static void SetUpTestSuite() {
    VKStateMachine::setStateClassProvider(testStates);
    VKStateMachine::registerArchivedClass();
  }
  // The directories are redirected first, so files written by the recovery manager or the archive
  // helpers land in the temporary directory.
  VKStateMachineTest() {
    dir_.usePlatformDirectories();
    owner_->recovery = VKRecoveryManager::initWithPath(dir_.file("RecoveryManager.archive"), stateMachine_.facilities());
    actions().clear();
  }
  // Accepts a machine restored from an archive as well as making a new one. Either way it needs
  // the owner as its delegate before it is resumed, and the owner posts events to the machine set
  // last.
  VKStateMachineRef makeMachine(VKStateMachineRef m = nullptr) {
    if (!m) m = VKStateMachine::create();
    m->setDelegate(owner_);
    owner_->machine = m;
    return m;
  }
  std::string stateName(const VKStateMachineRef& m) { return m->state()->currentStateName().value_or("-"); }
  // The machine lives on the registry daemon queue; the test reaches it there, and what the
  // block posts runs before this returns.
  void onDaemonQueue(std::function<void()> work) {
    VKQueue::registryDaemonQueue()->dispatchAsync(std::move(work));
    env_.runUntilIdle();
  }
  // Leaves the machine in "unpaired" with its "freshStart" entry already in the list, which is why
  // tests that compare actions clear them after this call.
  VKStateMachineRef started() {
    auto m = makeMachine();
    onDaemonQueue([m] { m->resume(); });
    return m;
  }
  // Draining does not move the clock, so timers armed by the event are still pending on return.
  void deliver(const VKStateMachineRef& m, const std::string& event) {
    onDaemonQueue([m, event] { m->processEvent(event); });
  }

  platform::testing::TaskEnvironment env_;
  StateMachineTestObjects stateMachine_;
  platform::testing::TempDir dir_;
  platform::testing::LogCapture log_;
  std::shared_ptr<Owner> owner_ = std::make_shared<Owner>();
};

TEST_F(VKStateMachineTest, QueuedEventsFollowTheFreshStartInArrivalOrder) {
  auto m = makeMachine();
  int changes = 0;
  onDaemonQueue([&] {
    // Neither event may act before the resume; both are kept, and the first is logged as enqueued.
    m->processEvent("start");
    m->processEvent("daemonsEnabled");
    EXPECT_TRUE(actions().empty());
    EXPECT_TRUE(log_.contains("State machine starting up: Enqueuing event start"));

    // The whole chain runs inside this call: the fresh start enters "unpaired", then "start" and
    // "daemonsEnabled" are taken in order, ending in "paired" before resume returns.
    m->resume();
    EXPECT_EQ(actions(), (std::vector<std::string>{
                             "entry unpaired freshStart (at -)",
                             "exit unpaired start",
                             "entry enablingDaemons start (at unpaired)",
                             "exit enablingDaemons daemonsEnabled",
                             "entry paired daemonsEnabled (at enablingDaemons)",
                         }));
    EXPECT_EQ(stateName(m), "paired");
    EXPECT_TRUE(m->state()->isPaired());

    // Read inside the block, before the posted notification can run. The drain after the block
    // then adds exactly one, and the second resume adds none.
    changes = owner_->stateChanges;
    m->resume();  // a second resume does nothing
    EXPECT_EQ(actions().size(), 5u);
  });
  EXPECT_EQ(owner_->stateChanges, changes + 1);  // the posted notification after start-up
}

TEST_F(VKStateMachineTest, UnmatchedEventsAreIgnoredNotQueued) {
  auto m = started();
  // Comes too early on purpose. Had it been queued, it would follow "start" and carry the machine
  // on to "paired"; stopping in "enablingDaemons" shows it was dropped.
  deliver(m, "daemonsEnabled");
  EXPECT_EQ(stateName(m), "unpaired");
  EXPECT_TRUE(log_.contains("Ignoring unmatched event daemonsEnabled (in state TestState_unpaired)"));
  deliver(m, "start");
  EXPECT_EQ(stateName(m), "enablingDaemons");
}

TEST_F(VKStateMachineTest, AnEntryThatJumpsPassesThroughWithTheStaleEvent) {
  auto m = started();
  actions().clear();
  int before = 0;
  onDaemonQueue([&] {
    before = owner_->stateChanges;
    m->processEvent("jump");
    // Both entries see "unpaired" because the record is committed only once the chain ends, so
    // "passThrough" never appears as the current state.
    EXPECT_EQ(actions(), (std::vector<std::string>{
                             "exit unpaired jump",
                             "entry passThrough jump (at unpaired)",
                             "exit passThrough jump",
                             "entry paired jump (at unpaired)",
                         }));
    EXPECT_EQ(stateName(m), "paired");
    // Once per state entered and once at the commit.
    EXPECT_EQ(owner_->stateChanges - before, 3);
  });
  EXPECT_TRUE(log_.contains("state entry() returned state paired. Proceeding with stale event jump."));
  // The step recording ran from unpaired to paired through the jumped-through state.
  auto events = stateMachine_.powerLogEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "PairingStepDurations");
  EXPECT_EQ(events[0].client, 1);
  // Each key joins the state left, the event, the state entered and a step number counting from
  // 000. Both steps carry "jump", since the stale event is reused.
  EXPECT_EQ(events[0].payload.count(platform::Value("unpaired.jump.passThrough.000")), 1u);
  EXPECT_EQ(events[0].payload.count(platform::Value("passThrough.jump.paired.001")), 1u);
  EXPECT_EQ(events[0].payload.at(platform::Value("platform")), platform::Value("vesk"));
}

TEST_F(VKStateMachineTest, LocalTimerDeliversTimeoutAndDoublesWhenExtended) {
  for (bool extended : {false, true}) {
    SCOPED_TRACE(extended);
    auto prefs = VKPreferences::initWithDomain("com.orvix.VeskRegistry");
    prefs->setObject_forKeyedSubscript(extended ? platform::Value(true) : platform::Value(), "extendedPairingTimers");
    prefs->objectForKeyedSubscript("extendedPairingTimers");  // the write is queued; wait for it
    // A new machine is started after the preference is written, so its timer length reflects this
    // round's setting.
    auto m = started();
    deliver(m, "start");
    ASSERT_NE(m->timer(), nullptr);
    const double duration = extended ? 20 : 10;
    EXPECT_EQ(m->timer()->duration(), duration);
    // Stops half a second short of the deadline, then reaches it exactly: 9.5 plus 0.5 for the
    // normal timer, 19.5 plus 0.5 for the extended one.
    env_.advance(duration - 0.5);
    EXPECT_EQ(stateName(m), "enablingDaemons");
    env_.advance(0.5);
    EXPECT_EQ(stateName(m), "unpaired");
    EXPECT_EQ(m->timer(), nullptr);
    // Removes the setting again, so later timers in this process do not run at double length.
    prefs->setObject_forKeyedSubscript(platform::Value(), "extendedPairingTimers");
    prefs->objectForKeyedSubscript("extendedPairingTimers");
  }
}

TEST_F(VKStateMachineTest, TimerCountsSleepAndResumesWithWhatRemained) {
  auto m = started();
  deliver(m, "start");
  env_.simulateSleep(10);  // a persistent timer counts sleep
  EXPECT_EQ(stateName(m), "unpaired");

  auto timer = VKStateTimer::initWithDuration_withName_withQueue(5, "t", VKQueue::registryDaemonQueue());
  int fired = 0;
  timer->setBlock([&] { ++fired; });
  timer->resume();
  env_.advance(2);
  // Two of the five seconds are used up, leaving three. The ten seconds that follow would be more
  // than enough to fire a running timer, so a count of 0 shows the suspension holds.
  timer->suspend();
  EXPECT_NEAR(timer->remaining(), 3, 1e-6);
  env_.advance(10);
  EXPECT_EQ(fired, 0);
  timer->resume();
  EXPECT_TRUE(log_.contains("resuming t timer after 2.0 seconds"));
  // Only the three remaining seconds are needed, not a full five. After that the timer is spent,
  // and a further resume is logged and ignored.
  env_.advance(3);
  EXPECT_EQ(fired, 1);
  timer->resume();
  EXPECT_TRUE(log_.contains("ignoring timer resume request for t because timer has fired"));

}

TEST_F(VKStateMachineTest, GlobalTimerIsKeptAcrossReentryAndDeliversItsEvent) {
  auto m = started();
  deliver(m, "toGlobal");
  ASSERT_EQ(m->globalTimers().count("globalTimeout"), 1u);
  // This is the local timer; the 30 seconds are held separately under the global event's name.
  EXPECT_EQ(m->timer()->duration(), 5);
  // The 5-second local timer runs out here without moving the machine. Re-entering the state then
  // keeps the global timer's progress, so 10 plus 20 seconds reaches its limit of 30; a restarted
  // timer would not be due until 40.
  env_.advance(10);
  deliver(m, "again");
  EXPECT_TRUE(log_.contains("NOT restarting 30 second global timeout globalTimeout on state globalState"));
  env_.advance(20);
  EXPECT_EQ(stateName(m), "unpaired");
  EXPECT_TRUE(m->globalTimers().empty());
}

// "unpaired" has no row for these timer names, so a timer that fires leaves an "Ignoring unmatched
// event" line. The log therefore tells whether each one fired.
TEST_F(VKStateMachineTest, NamedTimersRestartAndClear) {
  auto m = started();
  onDaemonQueue([m] { m->createTimeout_withDuration("pairRequest", 60); });
  env_.advance(40);
  // Restarting begins the full 60 seconds again. By the next check 80 seconds have passed since
  // creation but only 40 since the restart, so the timer is still pending.
  onDaemonQueue([m] { m->restartTimeout("pairRequest"); });
  env_.advance(40);
  EXPECT_FALSE(log_.contains("Ignoring unmatched event pairRequest"));
  EXPECT_EQ(m->globalTimers().count("pairRequest"), 1u);
  onDaemonQueue([m] { m->clearTimeout(std::string("pairRequest")); });
  env_.advance(100);
  EXPECT_TRUE(m->globalTimers().empty());
  EXPECT_FALSE(log_.contains("Ignoring unmatched event pairRequest"));

  // Left alone, this one fires after 5 seconds and removes itself from the map, which also
  // confirms that firing shows up in the log.
  onDaemonQueue([m] { m->createTimeout_withDuration("once", 5); });
  env_.advance(5);
  EXPECT_TRUE(log_.contains("Ignoring unmatched event once"));
  EXPECT_TRUE(m->globalTimers().empty());
  onDaemonQueue([m] { m->clearTimeouts(); });
  EXPECT_EQ(m->timer(), nullptr);
}

TEST_F(VKStateMachineTest, MissingStateRequestsRecoveryAndInvalidates) {
  auto m = started();
  // The target state is not in the table, so the machine asks for recovery, moves to
  // "triggerRecoveryManager", lets go of its delegate and becomes invalid.
  deliver(m, "toLegacy");
  EXPECT_TRUE(m->invalidated());
  EXPECT_TRUE(owner_->recovery->isRecoveryRequested());
  EXPECT_TRUE(log_.contains("Missing state legacyState in state table"));
  EXPECT_EQ(stateName(m), "triggerRecoveryManager");
  EXPECT_EQ(m->delegate(), nullptr);
  EXPECT_TRUE(m->isBusy());
  actions().clear();
  // The current state does have a row for "restarted", so an empty action list shows that an
  // invalidated machine drops events before looking at its table.
  deliver(m, "restarted");
  EXPECT_TRUE(actions().empty());
}

TEST_F(VKStateMachineTest, ArchiveRestoresTheStateWithoutItsEntryAndDeliversRestarted) {
  auto m = started();
  deliver(m, "start");
  // The device ID and pairing error are set before archiving, so the restored record can be
  // checked for more than its state name.
  m->state()->setDeviceID(platform::UUID::random());
  m->state()->setPairingError(vkGetPairingError(12));
  auto bytes = platform::KeyedArchiver::archivedDataWithRootObject(m);
  ASSERT_TRUE(bytes);

  platform::ErrorRef error;
  auto restored = platform::KeyedUnarchiver::unarchivedObjectOfClass<VKStateMachine>("VKStateMachine", *bytes, &error);
  ASSERT_NE(restored, nullptr) << (error ? error->description() : "");
  EXPECT_EQ(restored->state()->deviceID(), m->state()->deviceID());
  EXPECT_EQ(restored->state()->pairingReport()->subreason(), 19u);
  makeMachine(restored);
  actions().clear();
  // Resuming a restored machine delivers "restarted" first, which "enablingDaemons" ignores, and
  // then the event queued before the resume, which leads to "paired".
  onDaemonQueue([restored] {
    restored->processEvent("daemonsEnabled");  // queued until resume
    restored->resume();
  });
  // No entry action for the restored state; the queued event follows "restarted".
  EXPECT_EQ(actions(), (std::vector<std::string>{"exit enablingDaemons daemonsEnabled",
                                                 "entry paired daemonsEnabled (at enablingDaemons)"}));
  EXPECT_TRUE(log_.contains("Ignoring unmatched event restarted (in state TestState_enablingDaemons)"));

  // Only the machine's class is allowed at the root.
  auto record = platform::KeyedArchiver::archivedDataWithRootObject(m->state());
  // The bytes are a readable archive, but their root is the state record, so asking for the
  // machine class yields null.
  EXPECT_EQ(platform::KeyedUnarchiver::unarchivedObjectOfClass<VKStateMachine>("VKStateMachine", *record), nullptr);
}

TEST_F(VKStateMachineTest, InvalidatedMachineRestoresIntoTriggerRecoveryManager) {
  auto m = started();
  // The machine was in "unpaired" when invalidated, yet its restored copy resumes in
  // "triggerRecoveryManager". That state has a row for "restarted", so exit and entry both run,
  // unlike the restore in the test above.
  onDaemonQueue([m] { m->invalidate(); });
  auto bytes = platform::KeyedArchiver::archivedDataWithRootObject(m);
  auto restored = platform::KeyedUnarchiver::unarchivedObjectOfClass<VKStateMachine>("VKStateMachine", *bytes);
  ASSERT_NE(restored, nullptr);
  makeMachine(restored);
  actions().clear();
  onDaemonQueue([restored] { restored->resume(); });
  EXPECT_EQ(stateName(restored), "triggerRecoveryManager");
  EXPECT_EQ(actions(), (std::vector<std::string>{"exit triggerRecoveryManager restarted",
                                                 "entry triggerRecoveryManager restarted (at triggerRecoveryManager)"}));
}

TEST_F(VKStateMachineTest, PuppetModeRoutesEventsAndLeavesThroughTheOwner) {
  auto m = started();
  auto puppeteer = std::make_shared<Puppeteer>();
  actions().clear();
  onDaemonQueue([&] {
    const int before = owner_->stateChanges;
    // Places the machine in the state directly. The owner is notified once, but the state's
    // actions are skipped and its 10-second timer is not armed.
    m->setPuppetState_withDelegate("enablingDaemons", puppeteer);
    EXPECT_EQ(owner_->stateChanges, before + 1);
    EXPECT_TRUE(actions().empty());  // no entry, no exit
    EXPECT_EQ(m->timer(), nullptr);  // and no timer
    // By the table this event would lead to "paired"; in puppet mode it goes to the puppeteer and
    // the state stays as it is.
    m->processEvent("daemonsEnabled");
    EXPECT_EQ(puppeteer->events, std::vector<std::string>{"daemonsEnabled"});
    EXPECT_EQ(stateName(m), "enablingDaemons");

    // The owner posts the event to the queue, so it cannot run until this block returns. By then
    // puppet mode is over: the table handles it, and the puppeteer's count stays at one.
    m->exitPuppetModeWithEvent("daemonsEnabled");
    EXPECT_EQ(stateName(m), "enablingDaemons");  // delivered later, on the queue
  });
  EXPECT_EQ(stateName(m), "paired");
  EXPECT_EQ(puppeteer->events.size(), 1u);
}

TEST_F(VKStateMachineTest, AlmostPairedOnlyWhileEnablingOrFinalizing) {
  auto m = started();
  EXPECT_FALSE(m->isAlmostPaired());
  deliver(m, "start");
  EXPECT_TRUE(m->isAlmostPaired());
  // Invalidating is enough to end the almost-paired condition, without any event that leaves
  // "enablingDaemons".
  onDaemonQueue([m] { m->invalidate(); });
  EXPECT_FALSE(m->isAlmostPaired());
}

TEST_F(VKStateMachineTest, TheDaemonsStateMachineFilesHoldTheRealMachine) {
  auto m = started();
  deliver(m, "start");
  const auto pairingID = platform::UUID::random();
  // The helper stores the machine under its pairing ID. Loading returns a more general type, so
  // the cast also checks that a real machine came back.
  ASSERT_TRUE(VKDataFileHelpers::archiveStateMachine_withStateMachine(pairingID, m));
  auto loaded = std::dynamic_pointer_cast<VKStateMachine>(VKDataFileHelpers::unarchiveStateMachine(pairingID));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->state()->currentStateName(), "enablingDaemons");
  EXPECT_EQ(loaded->machineState()->deviceID(), m->state()->deviceID());
}

TEST_F(VKStateMachineTest, AnEventFromAnotherQueueStopsTheProcessNamingTheMachine) {
  auto m = started();
  // Called directly from the test body, which does not run on the registry daemon queue. The death
  // check runs the call in a child process, so the test process itself carries on.
  EXPECT_DEATH(m->processEvent("start"), "VKStateMachine::processEvent: must run on queue");
}

}  // namespace
