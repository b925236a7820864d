/*
 * Checks how pause and stop act on the devices named by hashed route identifiers. A device set
 * covering a whole group gets one pause command, a partial set is removed from its endpoint, and
 * devices held by no endpoint leave their parent groups. The tests describe endpoints and device
 * information to the simulated remote, perform the command, then count the operations it recorded.
 */
#include "plugins/assistant-media/pause.h"

#include "plugins/assistant-media/tests/fixture.h"

using platform::mediaremote::DeviceInfo;

class AssistantPauseTest : public AssistantTest {
 protected:
  // The first identity belongs to the device itself and the rest to its grouped devices, so
  // infoWith(3) yields id-0 plus id-1 and id-2. The total should match the number of devices in
  // the endpoint under test.
  static DeviceInfo infoWith(size_t identities) {
    DeviceInfo info;
    info.localReceiverPairingIdentity = "id-0";
    for (size_t i = 1; i < identities; ++i) {
      DeviceInfo grouped;
      grouped.localReceiverPairingIdentity = "id-" + std::to_string(i);
      info.groupedDevices.push_back(grouped);
    }
    return info;
  }
  // Hides the fixture's own run, so tests here must pass identifiers. The ref ID and routes have
  // to be set before performing, and the queues are drained before the single reply is read.
  Value run(assistanthost::Command& command, std::vector<std::string> uids) {
    command.setRefId("ref");
    command.setHashedRouteUIDs(hashed(uids));
    ReplyRecorder replies;
    command.performWithCompletion(replies.completion());
    env.runUntilIdle();
    EXPECT_EQ(replies.count(), 1u);
    return replies.last();
  }
  // Counts sends of command 1, the pause command, on all origins together.
  size_t pauses() const {
    size_t n = 0;
    for (const auto& s : remote.sentCommands()) n += s.command == 1;
    return n;
  }
};

TEST_F(AssistantPauseTest, NoIdentifiersFail) {
  QDAssistantPausePlayback pause(facilitiesInForce());
  EXPECT_EQ(replyClass(run(pause, {})), "CommandFailed");
  EXPECT_TRUE(logs.contains("Command failed because we were given 0 UIDs"));
}

TEST_F(AssistantPauseTest, WholeGroupIsPausedWithOneCommand) {
  remote.setRemoteEndpoints({remoteEndpoint("E1", {device("A", true), device("B")}, 11)});
  // Two identities match the two requested devices, which makes this a full group. One command
  // then pauses both, and no device may be removed from the group.
  remote.setDeviceInfo(11, infoWith(2));
  remote.setNowPlayingClient(11, "com.app");
  QDAssistantPausePlayback pause(facilitiesInForce());
  EXPECT_EQ(replyClass(run(pause, {"A", "B"})), "CommandSucceeded");
  EXPECT_TRUE(logs.contains("Sending pause because we have the full group for endpoint:"));
  EXPECT_EQ(pauses(), 1u);
  EXPECT_EQ(*option(remote.sentCommands().back().options, "ContextID"), Value("ref"));
  EXPECT_EQ(remote.callCount("endpointRemove"), 0u);
  EXPECT_EQ(remote.callCount("removeFromParents"), 0u);

  // Stop replies what pause replies and sends no stop of its own.
  remote.clearRecords();
  QDAssistantStopPlayback stop(facilitiesInForce());
  EXPECT_EQ(replyClass(run(stop, {"A", "B"})), "CommandSucceeded");
  for (const auto& s : remote.sentCommands()) EXPECT_EQ(s.command, 1u);
}

TEST_F(AssistantPauseTest, PartOfAGroupIsTakenOut) {
  // Only B of three devices is requested, so a pause would silence A and C as well. B is removed
  // from the endpoint instead, and no pause is sent.
  remote.setRemoteEndpoints({remoteEndpoint("E1", {device("A", true), device("B"), device("C")}, 11)});
  remote.setDeviceInfo(11, infoWith(3));
  QDAssistantPausePlayback pause(facilitiesInForce());
  EXPECT_EQ(replyClass(run(pause, {"B"})), "CommandSucceeded");
  EXPECT_EQ(pauses(), 0u);
  auto removed = remote.calls("endpointRemove");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].arguments.at(Value("uids")), Value(Value::Array{Value("B")}));
  EXPECT_EQ(remote.callCount("removeFromParents"), 0u);

  // Without a leading designated leader the device is left for the parent-group removal.
  auto notLeader = remoteEndpoint("E1", {device("A"), device("B"), device("C")}, 11);
  remote.setRemoteEndpoints({notLeader});
  remote.clearRecords();
  QDAssistantPausePlayback again(facilitiesInForce());
  run(again, {"B"});
  EXPECT_EQ(remote.callCount("endpointRemove"), 0u);
  EXPECT_EQ(remote.callCount("removeFromParents"), 1u);
}

TEST_F(AssistantPauseTest, UnheldDevicesLeaveTheirParentGroups) {
  // No endpoint is configured, so Z cannot be matched to one and goes straight to the parent-group
  // removal.
  QDAssistantPausePlayback pause(facilitiesInForce());
  EXPECT_EQ(replyClass(run(pause, {"Z"})), "CommandSucceeded");
  auto removed = remote.calls("removeFromParents");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].arguments.at(Value("uids")), Value(Value::Array{Value("Z")}));

  // The removal's outcome decides the reply: an error there fails the whole command.
  remote.setOperationError("removeFromParents", platform::Error::make("x", 1));
  QDAssistantPausePlayback failing(facilitiesInForce());
  EXPECT_EQ(replyClass(run(failing, {"Z"})), "CommandFailed");
}

TEST_F(AssistantPauseTest, AnUnreachableEndpointFailsAfterTheOthers) {
  remote.setRemoteEndpoints({remoteEndpoint("E1", {device("A", true)}, 11), remoteEndpoint("E2", {device("B", true)}, 12)});
  // E2 cannot be connected, yet A on E1 is still paused. One unreachable endpoint fails the reply
  // as a whole without holding back the work on the others.
  remote.setConnectionResult("E2", platform::mediaremote::ConnectionState::kDisconnectedWithError);
  remote.setDeviceInfo(11, infoWith(1));
  remote.setNowPlayingClient(11, "com.app");
  QDAssistantPausePlayback pause(facilitiesInForce());
  EXPECT_EQ(replyClass(run(pause, {"A", "B"})), "CommandFailed");
  EXPECT_TRUE(logs.contains("Failed to connect to endpoint:"));
  EXPECT_EQ(pauses(), 1u);
}

TEST_F(AssistantPauseTest, TheLocalDeviceCountsUnderThePairingIdentity) {
  // The route names the pairing identity PAIR, not the device identifier WATCH. If it were not
  // recognised as local, it would be handled like an unheld device and show up as a parent-group
  // removal.
  setLocalDevice("WATCH", "PAIR");
  remote.setDeviceInfo(0, infoWith(1));
  remote.setNowPlayingClient(0, "com.app");
  QDAssistantPausePlayback pause(facilitiesInForce());
  EXPECT_EQ(replyClass(run(pause, {"PAIR"})), "CommandSucceeded");
  EXPECT_EQ(pauses(), 1u);
  EXPECT_TRUE(remote.sentCommands().back().path.origin->isLocal());
  EXPECT_EQ(remote.callCount("removeFromParents"), 0u);
}
