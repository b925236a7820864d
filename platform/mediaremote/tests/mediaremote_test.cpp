/*
 * Exercises the playback queue record, the scripted simulation and the default backend through the
 * public media-remote interface. The two asynchronous tests issue a request and then drive a
 * TaskEnvironment by hand, so an answer is checked only after the environment has run. That
 * environment is declared first in each of them, so it outlives the simulation and the captured
 * locals.
 */
#include <gtest/gtest.h>

#include "platform/mediaremote/mediaremote.h"
#include "platform/mediaremote/sim/simulated_media_remote.h"
#include "platform/testing/task_environment.h"

namespace platform::mediaremote {
namespace {

TEST(MediaRemoteTest, PlaybackQueueRecordSurvivesItsExternalRepresentation) {
  SystemAppPlaybackQueue queue(2);
  queue.setField(QueueField::kStationStringIdentifier, Value("ra.1"));
  queue.setField(QueueField::kShouldImmediatelyStartPlayback, Value(true));
  // A field set to a null value still counts as set: it is one of the three entries of setOrder(),
  // although field() gives nullptr for it after the round trip.
  queue.setField(QueueField::kAssetInfo, Value());
  auto back = SystemAppPlaybackQueue::fromExternalRepresentation(queue.externalRepresentation());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->queueType(), 2);
  EXPECT_EQ(back->fields(), queue.fields());
  EXPECT_EQ(back->field(QueueField::kAssetInfo), nullptr);
  EXPECT_EQ(queue.setOrder().size(), 3u);
  // Neither an empty object nor a lone 0xFF byte becomes an empty queue; both are refused with
  // nullptr.
  EXPECT_EQ(SystemAppPlaybackQueue::fromExternalRepresentation(dataFromString("{}")), nullptr);
  EXPECT_EQ(SystemAppPlaybackQueue::fromExternalRepresentation(Data{0xFF}), nullptr);
}

TEST(MediaRemoteTest, SimulationAnswersLaterOnTheNamedQueueAndRecords) {
  testing::TaskEnvironment env;
  sim::SimulatedMediaRemote sim;
  auto remote = MediaRemote::shared();
  auto phone = sim::SimulatedMediaRemote::makeOrigin(9, "Phone");
  // Error 0, statuses 3 and 1, and a latency of 2 virtual seconds, for sends to origin 9 alone.
  sim.setSendAnswerForOrigin(9, {0, {3, 1}, 2.0});
  auto queue = DispatchQueue::create("test.mediaremote");
  std::optional<ReturnStatuses> answer;
  bool onQueue = false;
  remote->sendCommand_toNowPlayingAppOfOrigin(4, {}, phone, queue, [&](SendError, const ReturnStatuses& s) {
    answer = s;
    onQueue = queue->isCurrent();
  });
  // Running until idle does not carry virtual time to the 2 second mark, so the answer is still
  // pending here and advance(2.0) delivers it.
  env.runUntilIdle();
  EXPECT_FALSE(answer);
  env.advance(2.0);
  EXPECT_EQ(answer, (ReturnStatuses{3, 1}));
  EXPECT_TRUE(onQueue);
  ASSERT_EQ(sim.sentCommands().size(), 1u);
  EXPECT_EQ(sim.sentCommands()[0].via, "nowPlaying");
  EXPECT_EQ(sim.sentCommands()[0].command, 4u);

  // Uninstalled, the default backend knows only this device and reaches nothing.
}

TEST(MediaRemoteTest, DefaultBackendAnswersEveryRequest) {
  testing::TaskEnvironment env;
  auto remote = MediaRemote::shared();
  ASSERT_TRUE(remote->localOrigin());
  EXPECT_TRUE(remote->localOrigin()->isLocal());
  bool answered = false;
  // The flag turns true only if the completion runs and carries an error, so one check covers
  // both.
  remote->searchForOutputDevices({}, nullptr,
                                 [&](const std::vector<EndpointRef>&, const std::vector<OutputDeviceRef>&,
                                     const ErrorRef& e) { answered = e != nullptr; });
  env.runUntilIdle();
  EXPECT_TRUE(answered);
  // Without a simulation the companion link has no object at all, so callers of shared() must
  // handle null.
  EXPECT_EQ(CompanionLinkStatus::shared(), nullptr);
}

}  // namespace
}  // namespace platform::mediaremote
