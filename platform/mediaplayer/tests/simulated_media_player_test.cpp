#include <gtest/gtest.h>

#include "platform/mediaplayer/sim/simulated_media_player.h"
#include "platform/testing/task_environment.h"

namespace {

using namespace platform::media;

class Recorder : public OriginObserver {
 public:
  void originObserver_didUpdatePlaybackStateForOrigin(const OriginRef& origin) override {
    updates.push_back(origin->uniqueIdentifier());
  }
  std::vector<int32_t> updates;
};

class Intent : public PlaybackIntent {
 public:
  std::string title() const override { return "T"; }
  CorePlaybackIntent coreIntent() const override { return {}; }
  void getCompanionPlaybackQueueRepresentationWithCompletionHandler(
      const std::function<void(std::optional<SystemAppPlaybackQueue>, platform::ErrorRef)>&) const override {}
};

TEST(SimulatedMediaPlayer, PlaybackAndCommandsReachObserversOnTheMainQueueLater) {
  platform::testing::TaskEnvironment env;
  sim::SimulatedMediaPlayer player;
  auto controller = NowPlayingController::create(2);
  controller->beginObservingOrigins();
  auto recorder = std::make_shared<Recorder>();
  controller->registerObserver(recorder);
  controller->registerObserver(recorder);
  auto intent = std::make_shared<Intent>();
  PlaybackController::shared().playIntent_onOrigin(intent, player.companion(), false);
  EXPECT_TRUE(recorder->updates.empty());
  env.runUntilIdle();
  EXPECT_EQ(recorder->updates, std::vector<int32_t>{2});
  auto state = controller->stateForOrigin(player.companion());
  EXPECT_TRUE(state.isPlaying());
  EXPECT_EQ(state.currentPlaybackIntent, intent);
  auto track = state.trackIdentifier;
  controller->sendCommand_toOrigin(kCommandNextTrack, player.companion());
  env.runUntilIdle();
  EXPECT_NE(controller->stateForOrigin(player.companion()).trackIdentifier, track);
  ASSERT_EQ(player.commands().size(), 1u);
  EXPECT_EQ(player.commands()[0].originIdentifier, 2);
  controller->unregisterObserver(recorder.get());
  player.setState(player.local(), {});
  env.runUntilIdle();
  EXPECT_EQ(recorder->updates.size(), 2u);
  EXPECT_FALSE(controller->stateForOrigin(nullptr).hasNowPlayingInfo);
}

}  // namespace
