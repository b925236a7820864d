// The watch's facilities a migration calls, scripted through the bridge and seen from the
// watch's side as the migration's steps call them: the paired-sync session, the user at the
// passcode prompt, paired unlock, and the report of what the watch asked.

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon/simulatedpeer/VKSimulatedPeerBridge.h"
#include "daemon/simulatedpeer/VKSimulatedPeerProtocol.h"
#include "daemon/simulatedpeer/tests/bridge_support.h"
#include "platform/pairedsync/pairedsync.h"
#include "platform/pairedunlock/pairedunlock.h"
#include "platform/passcodeprompt/passcodeprompt.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"

namespace bridgetest {
namespace {

namespace pp = platform::passcodeprompt;

// A passcode step's side of the prompt: what the user did.
struct PromptUser : pp::PasscodePromptDelegate {
  // One entry per callback, in order, so comparing the whole list also catches a callback that
  // comes twice or should not come.
  std::vector<std::string> events;
  void passcodePrompt_didProvidePasscode(const std::shared_ptr<pp::PasscodePrompt>&, const std::string& passcode) override {
    events.push_back("passcode " + passcode);
  }
  void passcodePromptWasDismissed(const std::shared_ptr<pp::PasscodePrompt>&) override { events.push_back("dismissed"); }
  void passcodePromptDidBailForUserHasAlphanumericPasscode(const std::shared_ptr<pp::PasscodePrompt>&) override {
    events.push_back("alphanumeric");
  }
};

struct SyncWatcher : platform::pairedsync::SessionStateObserverDelegate {
  // Keeps the states in the order they were delivered, so a test can check the number of changes
  // as well as the latest one.
  std::vector<platform::pairedsync::SessionState> states;
  void syncClientStateDidChange(const platform::pairedsync::SessionState& state) override { states.push_back(state); }
};

// The bridge takes a passcode as data and refuses a string, so the tests convert their text here.
Data bytes(const std::string& text) { return Data(text.begin(), text.end()); }

// Passes a null dictionary through as null, so lookups into nested reports can be chained. The
// result may itself be null.
const Value* at(const Value* dictionary, const char* key) { return dictionary ? dictionary->get(key) : nullptr; }

// The scripting operations need neither a phone nor an installed Bluetooth stack, so unlike the
// messaging tests nothing is set up beforehand. The air is here because the bridge is created from
// it.
class ScriptingBridgeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The bridge is dropped first and the queues run afterwards, so work left over from it
    // finishes while the fixture's members still exist.
    bridge.reset();
    env.runUntilIdle();
  }
  bridgetest::Outcome call(const std::string& operation, Value::Dictionary body = {}) {
    return bridgetest::call(env, bridge, operation, std::move(body));
  }
  std::shared_ptr<pp::PasscodePrompt> showPrompt() {
    // Prompts made here report to the same user object, so events from several prompts in one test
    // land in one list.
    auto prompt = pp::PasscodePrompt::create(user);
    // The failure handler captures the fixture and counts, so a prompt that could not be shown is
    // not mistaken for one the user has yet to answer.
    prompt->showWithSettings_failureHandler({.dismissable = true}, [this](const platform::ErrorRef&) { ++showFailures; });
    return prompt;
  }

  platform::testing::TaskEnvironment env;
  std::shared_ptr<bt::sim::Air> air = bt::sim::Air::create();
  std::shared_ptr<VKSimulatedPeerBridge> bridge = VKSimulatedPeerBridge::create(air, ::geteuid());
  std::shared_ptr<PromptUser> user = std::make_shared<PromptUser>();
  int showFailures = 0;
};

TEST_F(ScriptingBridgeTest, ThePromptsAnswerReachesAPromptShownBeforeOrAfterIt) {
  struct Case {
    const char* name;
    Value::Dictionary body;
    std::string event;
  };
  const std::vector<Case> cases = {
      {"passcode", dict({{proto::kAnswer, Value("passcode")}, {proto::kPasscode, Value(bytes("918273"))}}), "passcode 918273"},
      {"cancel", dict({{proto::kAnswer, Value("cancel")}}), "dismissed"},
      {"alphanumeric", dict({{proto::kAnswer, Value("alphanumeric")}}), "alphanumeric"},
  };
  // Three answers in two orders make six rounds on the same bridge, so each round has to leave no
  // prompt and no answer behind for the next.
  for (const auto& c : cases) {
    for (const bool shownFirst : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (shownFirst ? ", prompt shown first" : ", answer given first"));
      // The user object lives through all six rounds, so its list is emptied before each one.
      user->events.clear();
      std::shared_ptr<pp::PasscodePrompt> prompt;
      if (shownFirst) prompt = showPrompt();
      auto reply = call(proto::kSetPasscodeAnswer, c.body);
      expectSuccess(reply);
      ASSERT_NE(reply.get(proto::kShown), nullptr);
      // With a prompt up, the answer is used at once: shown is true and nothing is pending.
      // Without one it is kept: shown is false and pending is true until the next prompt.
      EXPECT_EQ(reply.get(proto::kShown)->asBool(), std::optional<bool>(shownFirst));
      EXPECT_EQ(reply.get(proto::kAnswerPending)->asBool(), std::optional<bool>(!shownFirst));
      // A prompt shown now must pick up the answer that was given before it existed.
      if (!shownFirst) prompt = showPrompt();
      env.runUntilIdle();
      EXPECT_EQ(user->events, std::vector<std::string>{c.event});
      // Once only: a later prompt stays up.
      auto again = showPrompt();
      env.runUntilIdle();
      // Still one event, so the answer was used up by the first prompt and did not carry over to
      // the second.
      EXPECT_EQ(user->events.size(), 1u);
      // Takes the unanswered prompt down. Left up, it would receive the next round's answer, and a
      // round that gives its answer first would wrongly find a prompt shown.
      again->cancel();
    }
  }
  EXPECT_EQ(showFailures, 0);
}

TEST_F(ScriptingBridgeTest, HoldWithdrawsAnAnswerAndLeavesThePromptUp) {
  expectSuccess(call(proto::kSetPasscodeAnswer, dict({{proto::kAnswer, Value("cancel")}})));
  // Replaces the cancel that was waiting for a prompt. Had it stayed, the prompt below would be
  // dismissed as soon as it appeared.
  expectSuccess(call(proto::kSetPasscodeAnswer, dict({{proto::kAnswer, Value("hold")}})));
  auto prompt = showPrompt();
  // A minute of virtual time leaves room for a late answer, and none may come.
  env.advance(60);
  EXPECT_TRUE(user->events.empty());
  auto report = call(proto::kScriptingReport);
  const Value* shown = report.get(proto::kPasscodePrompt);
  // In the report this is a number of prompts, while the reply to setting an answer gives a yes or
  // no under the same key.
  EXPECT_EQ(at(shown, proto::kShown)->asInt64(), std::optional<int64_t>(1));
  EXPECT_EQ(at(shown, proto::kShowCalls)->asInt64(), std::optional<int64_t>(1));
  // The setting comes back as showPrompt passed it, so the report tells how the watch asked for
  // the prompt.
  EXPECT_EQ(at(shown, proto::kDismissable)->asBool(), std::optional<bool>(true));
}

TEST_F(ScriptingBridgeTest, ThePasscodeReachesNoLogAndTheReportGivesItsLengthOnly) {
  // Capture starts before the prompt and the passcode exist, so it covers each step that handles
  // the digits.
  platform::testing::LogCapture logs;
  auto prompt = showPrompt();
  expectSuccess(call(proto::kSetPasscodeAnswer,
                     dict({{proto::kAnswer, Value("passcode")}, {proto::kPasscode, Value(bytes("918273"))}})));
  env.runUntilIdle();
  EXPECT_EQ(user->events, std::vector<std::string>{"passcode 918273"});
  // Starts as true so that the later check can pass only if the callback ran and answered false.
  bool enabled = true;
  platform::pairedunlock::PairedUnlockManager::shared()->isPairedUnlockEnabledWithDefaultPairedDevice(
      platform::DispatchQueue::main(), [&](bool on, const platform::ErrorRef&) { enabled = on; });
  // The same digits go in a second way, as the watch's own request to enable paired unlock. No key
  // is passed, which the report must show.
  platform::pairedunlock::PairedUnlockManager::shared()->enablePairedUnlockWithDefaultPairedDevice_key_passcode(
      std::nullopt, "918273", platform::DispatchQueue::main(), [](const platform::ErrorRef&) {});
  // Both callbacks come through the main queue, and the first writes to a local variable, so the
  // queue is run before that variable is read.
  env.runUntilIdle();
  // The question was asked before the request to enable, so it gets the state from before it: off.
  EXPECT_FALSE(enabled);
  auto report = call(proto::kScriptingReport);
  const Value* requests = at(report.get(proto::kPairedUnlock), proto::kRequests);
  ASSERT_NE(requests, nullptr);
  ASSERT_EQ(requests->asArray()->size(), 2u);
  // Requests are listed in the order the watch made them, with the question at 0 and the request
  // to enable at 1.
  const Value& enable = requests->asArray()->at(1);
  EXPECT_EQ(*enable.get(proto::kOperation)->asString(), "enable");
  // The six digits of 918273 are reported as a length of 6 and nothing more.
  EXPECT_EQ(enable.get(proto::kPasscodeLength)->asInt64(), std::optional<int64_t>(6));
  EXPECT_EQ(enable.get(proto::kHasKey)->asBool(), std::optional<bool>(false));
  // The whole reply is turned into text and searched, so the digits would be found under any key,
  // not just the expected ones.
  EXPECT_EQ(platform::Value(report.replies[0]).description().find("918273"), std::string::npos);
  EXPECT_FALSE(logs.contains("918273"));
  // Shows that the capture did see the log line about the passcode. Without this, the check above
  // would also pass on an empty log.
  EXPECT_TRUE(logs.contains("passcode length 6"));
}

TEST_F(ScriptingBridgeTest, PairedUnlockAnswersAsScripted) {
  auto manager = platform::pairedunlock::PairedUnlockManager::shared();
  auto enable = [&] {
    // The result is shared with the callback because the answer can come long after this function
    // returns. An empty list means no answer yet, and a null entry means success.
    auto result = std::make_shared<std::vector<platform::ErrorRef>>();
    manager->enablePairedUnlockWithDefaultPairedDevice_key_passcode(
        std::nullopt, "1234", platform::DispatchQueue::main(), [result](const platform::ErrorRef& e) { result->push_back(e); });
    return result;
  };
  auto enabledNow = [&] {
    // Stays empty if no answer arrives, so a missing answer is told apart from a false one.
    // Running the queue before returning keeps the captured reference valid.
    std::optional<bool> enabled;
    manager->isPairedUnlockEnabledWithDefaultPairedDevice(platform::DispatchQueue::main(),
                                                          [&](bool on, const platform::ErrorRef&) { enabled = on; });
    env.runUntilIdle();
    return enabled;
  };
  expectSuccess(call(proto::kSetPairedUnlock, dict({{proto::kEnabled, Value(true)}})));
  EXPECT_EQ(enabledNow(), std::optional<bool>(true));

  expectSuccess(call(proto::kSetPairedUnlock,
                     dict({{proto::kEnabled, Value(false)}, {proto::kEnableFailure, Value("the phone is locked")}})));
  auto failed = enable();
  env.runUntilIdle();
  ASSERT_EQ(failed->size(), 1u);
  ASSERT_NE(failed->at(0), nullptr);
  EXPECT_EQ(failed->at(0)->localizedDescription(), "the phone is locked");
  // A failed attempt must not turn paired unlock on.
  EXPECT_EQ(enabledNow(), std::optional<bool>(false));

  // Held answers wait for the release; enabling then succeeds.
  expectSuccess(call(proto::kSetPairedUnlock, dict({{proto::kEnableFailure, Value("")}, {proto::kHold, Value(true)}})));
  auto held = enable();
  // Thirty virtual seconds pass and the request is still open, so a held answer waits for the
  // release and not for a time limit.
  env.advance(30);
  EXPECT_TRUE(held->empty());
  // Names the hold alone. The request made earlier is then answered without being made again.
  expectSuccess(call(proto::kSetPairedUnlock, dict({{proto::kHold, Value(false)}})));
  env.runUntilIdle();
  ASSERT_EQ(held->size(), 1u);
  EXPECT_EQ(held->at(0), nullptr);
  // The state was off before the held request, so it was the released success that turned it on.
  EXPECT_EQ(enabledNow(), std::optional<bool>(true));
}

TEST_F(ScriptingBridgeTest, PairedSyncStatesReachTheObservers) {
  auto watcher = std::make_shared<SyncWatcher>();
  auto observer = platform::pairedsync::SessionStateObserver::shared();
  // Added before the first change, because the test expects to see both. Adding it must deliver no
  // state of its own, or the count of two below would be wrong.
  observer->addObserver(watcher);
  expectSuccess(call(proto::kSetPairedSync,
                     dict({{proto::kState, Value("syncing")}, {proto::kActivities, Value(Value::Array{Value("apps")})}})));
  // No activities are named this time, and the state must come out with none: the earlier label is
  // not carried over.
  expectSuccess(call(proto::kSetPairedSync, dict({{proto::kState, Value("idle")}, {proto::kReunion, Value(true)}})));
  env.runUntilIdle();
  ASSERT_EQ(watcher->states.size(), 2u);
  EXPECT_EQ(watcher->states[0].sessionState, platform::pairedsync::kSessionStateSyncing);
  EXPECT_EQ(watcher->states[0].activeSyncActivityLabels, std::vector<std::string>{"apps"});
  // The first script said nothing about a reunion, so its session counts as an initial one.
  EXPECT_EQ(watcher->states[0].sessionType, platform::pairedsync::kSessionTypeInitial);
  EXPECT_EQ(watcher->states[1].sessionState, platform::pairedsync::kSessionStateIdle);
  EXPECT_TRUE(watcher->states[1].activeSyncActivityLabels.empty());
  EXPECT_EQ(watcher->states[1].sessionType, platform::pairedsync::kSessionTypeReunion);
  // An observer that asks later gets the same state that was last delivered.
  EXPECT_EQ(observer->currentState(), watcher->states[1]);
  auto report = call(proto::kScriptingReport);
  // The report counts the observers the watch has registered, here the one watcher.
  EXPECT_EQ(at(report.get(proto::kPairedSync), proto::kObservers)->asInt64(), std::optional<int64_t>(1));
}

TEST_F(ScriptingBridgeTest, BadScriptsAreRefusedAndChangeNothing) {
  struct Case {
    const char* operation;
    Value::Dictionary body;
    const char* words;
  };
  // Each body has one thing wrong, and the words beside it name the part the refusal has to speak
  // of.
  const std::vector<Case> cases = {
      {proto::kSetPairedSync, {}, "idle or syncing"},
      {proto::kSetPairedSync, dict({{proto::kState, Value("done")}}), "idle or syncing"},
      {proto::kSetPairedSync, dict({{proto::kState, Value("syncing")}, {proto::kActivities, Value("apps")}}), "list of labels"},
      {proto::kSetPairedSync, dict({{proto::kState, Value("idle")}, {proto::kReunion, Value("yes")}}), "reunion"},
      {proto::kSetPasscodeAnswer, dict({{proto::kAnswer, Value("passcode")}}), "needs the passcode"},
      {proto::kSetPasscodeAnswer, dict({{proto::kAnswer, Value("passcode")}, {proto::kPasscode, Value("1234")}}), "must be data"},
      {proto::kSetPasscodeAnswer, dict({{proto::kAnswer, Value("passcode")}, {proto::kPasscode, Value(Data{})}}), "not empty"},
      {proto::kSetPasscodeAnswer, dict({{proto::kAnswer, Value("cancel")}, {proto::kPasscode, Value(bytes("1"))}}), "only a passcode"},
      {proto::kSetPasscodeAnswer, dict({{proto::kAnswer, Value("later")}}), "must be passcode"},
      {proto::kSetPairedUnlock, dict({{proto::kEnabled, Value("yes")}}), "enabled"},
      {proto::kSetPairedUnlock, dict({{proto::kEnableFailure, Value(true)}}), "description"},
      {proto::kSetPairedUnlock, dict({{proto::kHold, Value("no")}}), "hold"},
  };
  // Registered before the bad scripts run, so a state that slipped out of a refused one would be
  // recorded.
  auto watcher = std::make_shared<SyncWatcher>();
  platform::pairedsync::SessionStateObserver::shared()->addObserver(watcher);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation + std::string(" ") + c.words);
    expectError(call(c.operation, c.body), proto::ErrorCode::kBadRequest, c.words);
  }
  // Shown after the refusals on purpose: if one of the bad passcode answers had been kept, this
  // prompt would receive it and the user's list would not be empty.
  auto prompt = showPrompt();
  env.runUntilIdle();
  EXPECT_TRUE(watcher->states.empty());
  EXPECT_TRUE(user->events.empty());
  auto report = call(proto::kScriptingReport);
  // Checks the same from the bridge's side: no answer is waiting for a later prompt.
  EXPECT_EQ(at(report.get(proto::kPasscodePrompt), proto::kAnswerPending)->asBool(), std::optional<bool>(false));
}

TEST_F(ScriptingBridgeTest, ABridgeMadeInsideAnothersLifePutsTheOuterOnesBack) {
  // The facilities are reached through shared(), so two live bridges compete for the same place.
  // The newer one takes over while it lives.
  auto inner = VKSimulatedPeerBridge::create(air, ::geteuid());
  expectSuccess(bridgetest::call(env, inner, proto::kSetPairedUnlock, dict({{proto::kEnabled, Value(false)}})));
  // The inner bridge goes while the outer one is still in use, and the queues are run so that its
  // removal is complete before the outer one is scripted.
  inner.reset();
  env.runUntilIdle();
  // The inner script said false and this one says true, so the answer read below shows which
  // bridge the watch is talking to.
  expectSuccess(call(proto::kSetPairedUnlock, dict({{proto::kEnabled, Value(true)}})));
  expectSuccess(call(proto::kSetPairedSync, dict({{proto::kState, Value("syncing")}})));
  std::optional<bool> enabled;
  platform::pairedunlock::PairedUnlockManager::shared()->isPairedUnlockEnabledWithDefaultPairedDevice(
      platform::DispatchQueue::main(), [&](bool on, const platform::ErrorRef&) { enabled = on; });
  env.runUntilIdle();
  EXPECT_EQ(enabled, std::optional<bool>(true));
  EXPECT_EQ(platform::pairedsync::SessionStateObserver::shared()->currentState().sessionState,
            platform::pairedsync::kSessionStateSyncing);
  auto report = call(proto::kScriptingReport);
  // The one request is the question asked just above. It was recorded by the outer bridge, and
  // setting the script does not count as a request from the watch.
  EXPECT_EQ(at(report.get(proto::kPairedUnlock), proto::kRequests)->asArray()->size(), 1u);
}

}  // namespace
}  // namespace bridgetest
