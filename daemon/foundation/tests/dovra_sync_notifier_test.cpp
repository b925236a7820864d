/*
 * Drives the notifier through paired sync session states and checks what comes out: announcements
 * heard by the simulated phone, a keep-alive hold, and a check on whether the setup application is
 * in front. A test builds the notifier with start(), feeds it later states with moveTo(), and
 * reads the results back from the simulations. Both helpers drain the task environment, because
 * the notifier's reactions are expected only after queued work has run. Timeouts are reached by
 * advancing the environment's clock rather than by waiting.
 */
#include "daemon/foundation/VKDovraSyncNotifier.h"
#include "daemon/foundation/VKFoundationFacilities.h"

#include <gtest/gtest.h>

#include "daemon/foundation/testing/FakeMigrationServices.h"
#include "platform/applicationstate/sim/simulated_applicationstate.h"
#include "platform/mxr/sim/phone.h"
#include "platform/pairedsync/sim/simulated_pairedsync.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"

namespace {

using platform::pairedsync::SessionState;

// A default state stands for no sync in progress. The two states below differ from each other only
// in the session type, which is what decides whether setup is checked.
const SessionState kIdle{};
const SessionState kInitial{platform::pairedsync::kSessionStateSyncing, {}, platform::pairedsync::kSessionTypeInitial};
const SessionState kReunion{platform::pairedsync::kSessionStateSyncing, {}, platform::pairedsync::kSessionTypeReunion};

class DovraSyncNotifierTest : public ::testing::Test {
 protected:
  // The keep-alive token keeps its marker file in the state directory.
  DovraSyncNotifierTest() { dir.usePlatformDirectories(); }
  // The notifier is dropped before its marker file is deleted, and both happen in the destructor
  // body, while the temporary directory and the simulations are still there. Members are destroyed
  // only after this body ends.
  ~DovraSyncNotifierTest() override {
    notifier.reset();
    VKDovraSyncNotifier::deleteKeepAliveFile();
  }
  // The state is set before the notifier is built, so the notifier meets it as its starting state
  // and not as a change. The facilities are looked up here, at call time, so simulations a test
  // installs beforehand are the ones used.
  void start(const SessionState& initial = kIdle) {
    sync.setState(initial);
    const auto facilities = VKFoundationFacilities::inForce();
    notifier = VKDovraSyncNotifier::init(facilities.pairedSync, facilities.applicationState);
    env.runUntilIdle();
  }
  void moveTo(const SessionState& state) {
    sync.setState(state);
    env.runUntilIdle();
  }
  // The sync announcements the messaging service heard since the last call.
  std::vector<std::string> announcements() {
    // The phone keeps its whole call list, so the seen index marks how far earlier calls have
    // read. Each call returns the tail and moves the mark, which means that a test must read after
    // every step or the steps run together.
    std::vector<std::string> out;
    auto calls = phone->localPairingCalls();
    for (size_t i = seen; i < calls.size(); ++i) out.push_back(calls[i].operation);
    seen = calls.size();
    return out;
  }

  platform::testing::TaskEnvironment env;
  platform::testing::TempDir dir;
  platform::testing::LogCapture logs;
  platform::pairedsync::sim::SimulatedPairedSync sync;
  platform::applicationstate::sim::SimulatedApplicationState apps;
  ScopedFakeWhirloController controller;
  std::shared_ptr<platform::mxr::sim::Phone> phone = platform::mxr::sim::Phone::create();
  // Declared after the environment and the simulations it works with, so it would also be
  // destroyed before them.
  std::shared_ptr<VKDovraSyncNotifier> notifier;
  size_t seen = 0;
};

TEST_F(DovraSyncNotifierTest, AStartWithoutSyncAnnouncesBothCompletedAndAnInitialSyncHoldsTheKeepAlive) {
  start();
  EXPECT_TRUE(notifier->initialized());
  // With no sync running, both kinds are announced as complete, reunion first. The comparison is
  // on a vector, so the order counts.
  EXPECT_EQ(announcements(), (std::vector<std::string>{"reunionSyncComplete", "initialSyncComplete"}));
  EXPECT_FALSE(VKDovraSyncNotifier::holdsKeepAlive());

  moveTo(kInitial);
  EXPECT_EQ(announcements(), std::vector<std::string>{"initialSyncStart"});
  EXPECT_TRUE(VKDovraSyncNotifier::holdsKeepAlive());
  EXPECT_TRUE(logs.contains("DovraSyncNotifier: Keep alive transaction allocated"));

  moveTo(kInitial);  // same state: nothing new to announce
  EXPECT_TRUE(announcements().empty());

  moveTo(kIdle);
  EXPECT_EQ(announcements(), (std::vector<std::string>{"reunionSyncComplete", "initialSyncComplete"}));
  EXPECT_FALSE(VKDovraSyncNotifier::holdsKeepAlive());
  EXPECT_TRUE(logs.contains("DovraSyncNotifier: Keep alive transaction deallocated"));
}

TEST_F(DovraSyncNotifierTest, ASyncWithoutNewsFor360SecondsIsEndedAndTheNextReportStartsItAgain) {
  start(kInitial);
  EXPECT_EQ(announcements(), std::vector<std::string>{"initialSyncStart"});
  // The report at 300 seconds restarts the 360 second timeout. At 600 seconds after the start only
  // 300 have passed without news, so the hold is still there; 61 more make 361 and end it.
  env.advance(300);
  moveTo(kInitial);  // restarts the timeout
  env.advance(300);
  EXPECT_TRUE(VKDovraSyncNotifier::holdsKeepAlive());
  EXPECT_TRUE(announcements().empty());

  env.advance(61);
  EXPECT_TRUE(logs.contains("DovraSyncNotifier: Keep alive timeout"));
  EXPECT_EQ(announcements(), (std::vector<std::string>{"reunionSyncComplete", "initialSyncComplete"}));
  EXPECT_FALSE(VKDovraSyncNotifier::holdsKeepAlive());
  // The notifier regards the sync as over although the simulated platform state is still kInitial.
  // That is why setting the same state again below counts as a new start.
  EXPECT_FALSE(notifier->syncIsActive());

  moveTo(kInitial);  // the platform still reports the sync
  EXPECT_EQ(announcements(), std::vector<std::string>{"initialSyncStart"});
  EXPECT_TRUE(VKDovraSyncNotifier::holdsKeepAlive());
}

TEST_F(DovraSyncNotifierTest, SetupIsBroughtBackOnlyForAnInitialSyncWithSetupNotInFront) {
  struct Case {
    const char* name;
    SessionState state;
    std::optional<platform::applicationstate::ApplicationInfo> setup;
    // Queries expected for one sync. The check after the second sync doubles this number.
    size_t queries;
    bool switched;
  };
  const std::vector<Case> cases = {
      {"reunion: no check", kReunion, std::nullopt, 0, false},
      {"setup not running", kInitial, std::nullopt, 1, true},
      {"setup behind", kInitial, platform::applicationstate::ApplicationInfo{false}, 1, true},
      {"setup in front", kInitial, platform::applicationstate::ApplicationInfo{true}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "row " << (&c - std::data(cases)));
    // Each row gets its own simulations, so query and controller counts start from zero. They are
    // created before start(), which picks up the facilities in force at that moment.
    platform::applicationstate::sim::SimulatedApplicationState fresh;
    ScopedFakeWhirloController freshController;
    fresh.setApplication(VKDovraSyncNotifier::kSetupBundleIdentifier, c.setup);
    start(kIdle);
    moveTo(c.state);
    EXPECT_EQ(fresh.queries().size(), c.queries) << c.name;
    auto calls = freshController.fake->calls();
    // A switch back to setup shows as two controller calls: one that activates with a queue and a
    // block, then one that deactivates with neither.
    if (c.switched) {
      ASSERT_EQ(calls.size(), 2u) << c.name;
      EXPECT_TRUE(calls[0].activate && calls[0].hadQueue && calls[0].hadBlock) << c.name;
      EXPECT_TRUE(!calls[1].activate && !calls[1].hadQueue && !calls[1].hadBlock) << c.name;
    } else {
      EXPECT_TRUE(calls.empty()) << c.name;
    }
    EXPECT_EQ(notifier->setupWasRunning(), c.queries > 0) << c.name;

    // Later reports of the same sync do not check again; an ended sync forgets.
    moveTo(kIdle);
    moveTo(c.state);
    moveTo(c.state);
    // The row has now seen two separate syncs, the second one reported twice. For an initial sync
    // that gives 2 queries and not 3; for the reunion row 2 * 0 stays 0.
    EXPECT_EQ(fresh.queries().size(), 2 * c.queries) << c.name;
    moveTo(kIdle);
    // Released inside the loop so that the notifier is gone before this row's simulations leave
    // scope.
    notifier.reset();
  }
}

}  // namespace
