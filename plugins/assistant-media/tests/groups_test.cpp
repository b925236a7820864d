/*
 * Runs the output-group and volume commands against the simulated media remote. Each test sets up
 * endpoints, volumes or failures on `remote` or `security`, sends a command, usually through the
 * fixture's `run`, and checks the class of the reply. Routes are given as hashed UIDs, and so are
 * the groups apart from `LOCAL_DEVICE`, so the plain UIDs in the recorded calls show that decoding
 * took place. Records and injected failures last for the rest of a test, so the order of its steps
 * matters.
 */
#include "plugins/assistant-media/groups.h"

#include "plugins/assistant-media/tests/fixture.h"

class AssistantGroupsTest : public AssistantTest {
 protected:
  static Value list(std::vector<std::string> items) {
    Value::Array a;
    for (auto& i : items) a.push_back(Value(i));
    return Value(a);
  }
  // Runs a volume change of the routes `uids` and answers the reply's class.
  std::string setVolume(const std::vector<std::string>& uids, const char* action, std::optional<float> value) {
    // A missing `value` leaves the command's volume unset instead of sending zero, which lets a
    // test tell the two apart.
    QDAssistantSetVolumeLevel command(facilitiesInForce());
    command.setHashedRouteUIDs(hashed(uids));
    command.setActionType(action);
    if (value) command.setVolumeValue(*value);
    return replyClass(run(command));
  }
};

TEST_F(AssistantGroupsTest, GroupCommandsDecodeTheGroupAndTargets) {
  {
    QDAssistantMoveOutputGroupToDevices move(facilitiesInForce());
    // `LOCAL_DEVICE` goes in unhashed and reaches the remote as a null group, while the routes
    // beside it are still decoded.
    move.setHashedGroupIdentifier("LOCAL_DEVICE");
    move.setHashedRouteUIDs(hashed(std::vector<std::string>{"A", "B"}));
    auto reply = run(move);
    EXPECT_EQ(replyClass(reply), "MoveOutputGroupResponse");
    auto call = remote.calls("move").back();
    EXPECT_TRUE(call.arguments.at(Value("group")).isNull());
    EXPECT_EQ(call.arguments.at(Value("uids")), list({"A", "B"}));
    EXPECT_FALSE(logs.contains("Unexpected LOCAL_DEVICE identifier."));
  }
  {
    QDAssistantAddOutputDevicesToGroup add(facilitiesInForce());
    add.setHashedGroupIdentifier(hashed("G"));
    // The group's own UID may be among the routes. It stays in the call, but the expected list is
    // A, G although the request gave G, A.
    add.setHashedRouteUIDs(hashed(std::vector<std::string>{"G", "A"}));
    EXPECT_EQ(replyClass(run(add)), "AddOutputDevicesToGroupResponse");
    auto call = remote.calls("add").back();
    EXPECT_EQ(call.arguments.at(Value("group")), Value("G"));
    EXPECT_EQ(call.arguments.at(Value("uids")), list({"A", "G"}));
  }
  {
    QDAssistantRemoveOutputDevicesFromGroup remove(facilitiesInForce());
    remove.setHashedGroupIdentifier(hashed("G"));
    remove.setHashedRouteUIDs(hashed(std::vector<std::string>{"A"}));
    auto reply = run(remove);
    EXPECT_EQ(replyClass(reply), "RemoveOutputDevicesFromGroupResponse");
    auto object = assistanthost::HostObject::fromDictionary(*reply.asDictionary());
    EXPECT_EQ(*object->property("routeResponse"), Value("Success"));
    auto call = remote.calls("remove").back();
    EXPECT_EQ(call.arguments.at(Value("group")), Value("G"));
    EXPECT_EQ(call.arguments.at(Value("uids")), list({"A"}));
  }
  // The error is tied to the move operation, so the identifiers still decode and the failure comes
  // from the remote.
  remote.setOperationError("move", platform::Error::make("x", 1));
  QDAssistantMoveOutputGroupToDevices failing(facilitiesInForce());
  failing.setHashedGroupIdentifier("LOCAL_DEVICE");
  failing.setHashedRouteUIDs({hashed("A")});
  EXPECT_EQ(replyClass(run(failing)), "CommandFailed");

  // One route that cannot be decoded fails the whole command: A is not added on its own, and the
  // remote gets no add call.
  security.failInput("#B");
  // The successful add above is still on record, and the zero count at the end would fail without
  // this.
  remote.clearRecords();
  QDAssistantAddOutputDevicesToGroup bad(facilitiesInForce());
  bad.setHashedGroupIdentifier(hashed("G"));
  bad.setHashedRouteUIDs(hashed(std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(replyClass(run(bad)), "CommandFailed");
  EXPECT_TRUE(logs.contains("Decoding error. Hashed group ID = "));
  EXPECT_TRUE(logs.contains("devicesContainsGroupLeader = NO, contains = NO"));
  EXPECT_EQ(remote.callCount("add"), 0u);
}

TEST_F(AssistantGroupsTest, SetVolumeByAction) {
  remote.setRemoteEndpoints({remoteEndpoint("E1", {device("A", true), device("B")}, 11)});
  // SET passes its value on unclamped, so 1.3 stays 1.3. The relative actions are held between 0
  // and 1: 0.9 + 0.3 gives 1.0, 0.2 - 0.3 gives 0.0, and 0.75 - 0.25 gives 0.5.
  struct Case {
    const char* action;
    float value;
    float start;
    float expected;
  } cases[] = {{"SET", 1.3f, 0.5f, 1.3f}, {"INCREASE", 0.3f, 0.9f, 1.0f}, {"DECREASE", 0.3f, 0.2f, 0.0f},
               {"DECREASE", 0.25f, 0.75f, 0.5f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    // Each case needs its own start, as the volume left by the case before would change the sum.
    remote.setVolume("A", c.start);
    EXPECT_EQ(setVolume({"A"}, c.action, c.value), "CommandSucceeded");
    EXPECT_FLOAT_EQ(*remote.volume("A"), c.expected);
  }
  EXPECT_EQ(setVolume({"A"}, "MUTE", std::nullopt), "CommandFailed");
}

TEST_F(AssistantGroupsTest, SetVolumeSucceedsWhenAnyDeviceWasSet) {
  remote.setRemoteEndpoints({remoteEndpoint("E1", {device("A", true), device("B")}, 11)});
  remote.setVolume("A", 0.5f);
  remote.setVolume("B", 0.5f);
  // Only A refuses the write, so B reaching 0.7 is enough for success, and A's error shows up only
  // in the log.
  remote.failVolumeWrite("A");
  EXPECT_EQ(setVolume({"A", "B"}, "SET", 0.7f), "CommandSucceeded");
  EXPECT_FLOAT_EQ(*remote.volume("B"), 0.7f);
  EXPECT_TRUE(logs.contains("new volume: 0.700000 error:"));

  // INCREASE works from the current volume, so with both reads failing there is no device it can
  // set.
  remote.failVolumeRead("A");
  remote.failVolumeRead("B");
  EXPECT_EQ(setVolume({"A", "B"}, "INCREASE", 0.1f), "CommandFailed");
}

TEST_F(AssistantGroupsTest, VolumeQueryNeedsExactlyOneRoute) {
  remote.setRemoteEndpoints({remoteEndpoint("E1", {device("A", true)}, 11)});
  remote.setVolume("A", 0.25f);
  QDAssistantGetVolumeLevel get(facilitiesInForce());
  get.setHashedRouteUIDs({hashed("A")});
  auto reply = run(get);
  EXPECT_EQ(replyClass(reply), "VolumeResponse");
  auto object = assistanthost::HostObject::fromDictionary(*reply.asDictionary());
  EXPECT_EQ(*object->property("volumeValue"), Value(0.25f));

  QDAssistantGetVolumeLevel two(facilitiesInForce());
  two.setHashedRouteUIDs(hashed(std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(replyClass(run(two)), "CommandFailed");
  // The count is still the one search made by the first query, so the two-route query was turned
  // down before any lookup.
  EXPECT_EQ(remote.callCount("searchEndpointForOutputDeviceUID"), 1u);

  QDAssistantGetVolumeLevel missing(facilitiesInForce());
  missing.setHashedRouteUIDs({hashed("Z")});
  ReplyRecorder replies;
  missing.performWithCompletion(replies.completion());
  // No endpoint holds Z, so the reply is read after five seconds of virtual time, which gives the
  // search room to give up.
  env.advance(5.0);
  EXPECT_EQ(replyClass(replies.last()), "CommandFailed");
}
