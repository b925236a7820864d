/*
 * Checks the whole route from a play request or command through the simulated backend and the main
 * queue to the observers. The fixture builds the task environment, then the player, then the
 * controller, and only then starts observing, so the change handler lands in the simulation.
 * Changes are queued, so a test acts, calls runUntilIdle and then looks at what its recorder
 * heard. One test follows a start and a skip; the other goes through the change bits one kind at a
 * time.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/mediaplayer/sim/simulated_media_player.h"
#include "platform/testing/task_environment.h"

namespace {

using namespace platform::mediaplayer;

// Hears of the now-playing item: a start and a skip each change it.
class Recorder : public OriginObserver {
 public:
  void originObserver_didUpdateNowPlayingInfoForOrigin(const OriginRef& origin) override {
    updates.push_back(origin->uniqueIdentifier());
  }
  std::vector<int32_t> updates;
};

// Supplies just enough to be playable: the title ends up in the state, while the core intent is
// empty and the companion completion is never called.
class Intent : public PlaybackIntent {
 public:
  std::string title() const override { return "T"; }
  CorePlaybackIntent coreIntent() const override { return {}; }
  void getCompanionPlaybackQueueRepresentationWithCompletionHandler(
      const std::function<void(std::optional<SystemAppPlaybackQueue>, platform::ErrorRef)>&) const override {}
};

// Virtual time, the simulated player and a now-playing controller following its origins.
class SimulatedMediaPlayerTest : public ::testing::Test {
 protected:
  // The members are built in declaration order before this body runs, so the simulation is already
  // installed when the controller hands over its handler.
  SimulatedMediaPlayerTest() { controller->beginObservingOrigins(); }

  platform::testing::TaskEnvironment env;
  sim::SimulatedMediaPlayer player;
  std::shared_ptr<NowPlayingController> controller = NowPlayingController::create(2);
};

TEST_F(SimulatedMediaPlayerTest, PlaybackAndCommandsReachObserversOnTheMainQueueLater) {
  auto recorder = std::make_shared<Recorder>();
  controller->registerObserver(recorder);
  // The second registration has to be ignored; otherwise the single start below would be recorded
  // twice.
  controller->registerObserver(recorder);
  auto intent = std::make_shared<Intent>();
  PlaybackController::shared().playIntent_onOrigin(intent, player.companion(), false);
  // Nothing may arrive inside the call itself: the state change is still waiting on the main
  // queue.
  EXPECT_TRUE(recorder->updates.empty());
  env.runUntilIdle();
  // The start changes the info and the rate, but this recorder overrides only the info callback,
  // so it notes the companion's identifier 2 once.
  EXPECT_EQ(recorder->updates, std::vector<int32_t>{2});
  auto state = controller->stateForOrigin(player.companion());
  EXPECT_TRUE(state.isPlaying());
  EXPECT_EQ(state.currentPlaybackIntent, intent);
  // Kept so that the skip can be checked by difference, without relying on how the simulation
  // numbers its tracks.
  auto track = state.trackIdentifier;
  controller->sendCommand_toOrigin(kCommandNextTrack, player.companion());
  env.runUntilIdle();
  EXPECT_NE(controller->stateForOrigin(player.companion()).trackIdentifier, track);
  ASSERT_EQ(player.commands().size(), 1u);
  EXPECT_EQ(player.commands()[0].originIdentifier, 2);
  controller->unregisterObserver(recorder.get());
  NowPlayingState other;
  other.hasNowPlayingInfo = true;
  player.setState(player.local(), other);
  env.runUntilIdle();
  // Still two entries, one from the start and one from the skip: the change at the local origin
  // came after the observer was unregistered.
  EXPECT_EQ(recorder->updates.size(), 2u);
  EXPECT_FALSE(controller->stateForOrigin(nullptr).hasNowPlayingInfo);
}

// Hears every callback, by name.
class FullRecorder : public OriginObserver {
 public:
  void originObserver_didUpdateNowPlayingInfoForOrigin(const OriginRef&) override { heard.push_back("info"); }
  void originObserver_didUpdateNowPlayingApplicationBundleIdentifierForOrigin(const OriginRef&) override {
    heard.push_back("application");
  }
  void originObserver_didUpdatePlaybackStateForOrigin(const OriginRef&) override { heard.push_back("state"); }
  void originObserver_didUpdateSupportedCommandsForOrigin(const OriginRef&) override { heard.push_back("commands"); }
  void originObserver_didUpdateElapsedTimeForOrigin(const OriginRef&) override { heard.push_back("elapsed"); }
  void originObserver_didUpdateTimestampForOrigin(const OriginRef&) override { heard.push_back("timestamp"); }
  std::vector<std::string> heard;
};

// Each case makes one edit and expects exactly the callbacks that belong to it, so a bit wired to
// the wrong callback, or an extra bit, fails under the name of that case.
TEST_F(SimulatedMediaPlayerTest, EachKindOfChangeReachesItsOwnCallback) {
  auto recorder = std::make_shared<FullRecorder>();
  controller->registerObserver(recorder);

  struct Case {
    const char* name;
    std::function<void(NowPlayingState&)> change;
    std::vector<std::string> heard;
  };
  const Case cases[] = {
      {"title", [](NowPlayingState& s) { s.title = "New"; }, {"info"}},
      {"application", [](NowPlayingState& s) { s.nowPlayingApplicationBundleIdentifier = "com.app"; }, {"application"}},
      {"rate", [](NowPlayingState& s) { s.playbackRate = 1; }, {"state"}},
      {"commands", [](NowPlayingState& s) { s.supportedCommands = {0, 1, 4}; }, {"commands"}},
      {"elapsed and timestamp",
       [](NowPlayingState& s) {
         s.elapsedTime = 12;
         s.timestamp = 100;
       },
       {"elapsed", "timestamp"}},
      {"timestamp", [](NowPlayingState& s) { s.timestamp = 200; }, {"timestamp"}},
      {"nothing", [](NowPlayingState&) {}, {}},
  };
  // Carried from case to case, so each edit is compared with the state the previous one left.
  // Timestamp 200 therefore differs from the 100 set earlier, and the last case sets an identical
  // state and must be silent.
  NowPlayingState state;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared before the edit, so that the comparison sees this case's callbacks alone.
    recorder->heard.clear();
    c.change(state);
    player.setState(player.local(), state);
    env.runUntilIdle();
    EXPECT_EQ(recorder->heard, c.heard);
  }

  // A change of everything is heard by every callback, in one fixed order.
  recorder->heard.clear();
  // Called directly with the default mask, which has all six bits set (63). The callbacks run
  // inside the call, so the queue need not be run first.
  controller->originDidChange(player.local());
  EXPECT_EQ(recorder->heard,
            (std::vector<std::string>{"info", "application", "state", "commands", "elapsed", "timestamp"}));
}

}  // namespace
