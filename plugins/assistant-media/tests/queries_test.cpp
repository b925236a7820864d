/*
 * Checks the commands that report what is playing and what stands before and after it in the
 * queue, for the watch itself and for devices found by their hashed route identifiers. Each test
 * sets the simulated remote's player state, queues and endpoints, runs a command and unpacks the
 * reply into a host object. The calls recorded by the remote are checked as well, since they show
 * whether a search, a retry or the right queue range was used.
 */
#include "plugins/assistant-media/queries.h"

#include "plugins/assistant-media/tests/fixture.h"

class AssistantQueriesTest : public AssistantTest {
 protected:
  // A value that is no dictionary, or no host object, becomes an object with an empty class name.
  // The class name check in the test then fails with a readable message instead of dereferencing
  // an empty optional.
  static HostObject object(const Value& v) {
    auto o = v.asDictionary() ? HostObject::fromDictionary(*v.asDictionary()) : std::nullopt;
    return o ? *o : HostObject("", "");
  }
  static platform::mediaremote::ContentItem item(const std::string& title) {
    return {title, {{Value("Title"), Value(title)}}};
  }
  // Returns the location and length of each queue request in the order they were made. The record
  // keeps growing during a test until clearRecords() is called.
  std::vector<std::pair<int64_t, int64_t>> ranges() const {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const auto& c : remote.calls("getPlaybackQueue")) {
      out.push_back({*c.arguments.at(Value("location")).asInt64(), *c.arguments.at(Value("length")).asInt64()});
    }
    return out;
  }
};

TEST_F(AssistantQueriesTest, WatchStateReadsInfoAndPlaybackState) {
  remote.setNowPlayingInfo(0, {{Value("MediaType"), Value("Radio")}, {Value("IsMusicApp"), Value(true)},
                               {Value("Title"), Value("Live")}});
  remote.setPlaybackState(0, 2);
  QDAssistantGetState get(facilitiesInForce());
  auto response = object(run(get));
  EXPECT_EQ(response.className(), "StateResponse");
  EXPECT_EQ(*response.property("source"), Value("Radio"));
  EXPECT_EQ(*response.property("state"), Value(int64_t(2)));
  EXPECT_EQ(*response.property("listeningToMusicApplication"), Value(true));
  EXPECT_EQ(*object(*response.property("listeningToItem")).property("title"), Value("Live"));
}

// The requested identifier is the watch's own pairing identity, so the command can answer from the
// local player. The count of discovery sessions must therefore stay at zero.
TEST_F(AssistantQueriesTest, PerRouteStateForTheWatchNeedsNoSearch) {
  setLocalDevice("WATCH", "PAIR");
  remote.setNowPlayingClient(0, "com.orvix.Sonvara");
  remote.setPlaybackQueue(0, {item("Song A")}, 0);
  remote.setPlaybackState(0, 1);
  platform::mediaremote::DeviceInfo info;
  info.systemMediaApplication = "com.orvix.Sonvara";
  // The device names the same app that is set as the now playing client above, and
  // listeningToMusicApplication is true as a result.
  remote.setDeviceInfo(0, info);
  QDAssistantGetStateResponseRemote get(facilitiesInForce());
  get.setHashedRouteUIDs({hashed("PAIR")});
  auto response = object(run(get));
  EXPECT_EQ(response.className(), "RemoteStateResponse");
  EXPECT_EQ(remote.callCount("createDiscoverySession"), 0u);
  const Value* routes = response.property("routeResponses");
  // The pointer is used on the next lines, so a missing entry must end the test.
  ASSERT_NE(routes, nullptr);
  const Value* state = routes->get(hashed("PAIR"));
  ASSERT_NE(state, nullptr);
  auto watch = object(*state);
  EXPECT_EQ(*watch.property("source"), Value("Local"));
  EXPECT_EQ(*watch.property("listeningToMusicApplication"), Value(true));
  EXPECT_EQ(*watch.property("state"), Value(int64_t(1)));
  EXPECT_EQ(*watch.property("hashedGroupIdentifier"), Value(""));
  EXPECT_EQ(*object(*watch.property("listeningToItem")).property("title"), Value("Song A"));
}

TEST_F(AssistantQueriesTest, PerRouteStateKeysEachRequestedDevice) {
  // The device is copied before the group is set, which leaves the shared original as it was. Only
  // B has a group, and only its state is checked for one.
  auto grouped = std::make_shared<OutputDevice>(*device("B"));
  grouped->groupID = "GROUP";
  remote.setRemoteEndpoints({remoteEndpoint("E1", {device("A", true), grouped, device("C")}, 11),
                             remoteEndpoint("E2", {device("D", true)}, 12)});
  remote.setPlaybackQueue(11, {{"x", {{Value("RadioStationName"), Value("Jazz")}}}}, 0);
  // The player on E2 cannot be resolved, so D gets no state. The failure stays with that endpoint:
  // A and B on E1 are still answered.
  remote.setPlayerPathResolution(12, -1);
  QDAssistantGetStateResponseRemote get(facilitiesInForce());
  get.setHashedRouteUIDs(hashed(std::vector<std::string>{"A", "B", "D"}));
  const int64_t before = env.elapsedMonotonicNanos();
  auto response = object(run(get));
  const Value* routes = response.property("routeResponses");
  ASSERT_NE(routes, nullptr);
  // A and B share one endpoint but get an entry each. C belongs to the same endpoint and is left
  // out because nobody asked for it, and D is left out because its player stayed unresolved.
  ASSERT_EQ(routes->asDictionary()->size(), 2u);
  EXPECT_EQ(*object(*routes->get(hashed("A"))).property("source"), Value("Radio"));
  EXPECT_EQ(*object(*routes->get(hashed("B"))).property("hashedGroupIdentifier"), Value(hashed("GROUP")));
  EXPECT_EQ(routes->get(hashed("C")), nullptr);
  EXPECT_EQ(routes->get(hashed("D")), nullptr);
  EXPECT_TRUE(logs.contains("Unable to resolve player path."));
  EXPECT_EQ(remote.callCount("resolvePlayerPath"), 6u);  // E1 once, E2 five times
  // The repeated attempts on E2 are spaced out in virtual time, at least half a second in all.
  EXPECT_GE(env.elapsedMonotonicNanos() - before, 500'000'000);

  // When an identifier cannot be decoded the whole command fails, unlike an unresolved player,
  // which just costs its own entry.
  security.failInput("#A");
  QDAssistantGetStateResponseRemote undecodable(facilitiesInForce());
  undecodable.setHashedRouteUIDs({hashed("A")});
  EXPECT_EQ(object(run(undecodable)).className(), "CommandFailed");
}

// Locations count from the current item. With "now" at index 2, two previous items are asked for
// as location -2, length 2, and three next ones as location 1, length 3. Only "n1" follows, so the
// answer holds one next item: a short queue is no error.
TEST_F(AssistantQueriesTest, QueueDetailsRanges) {
  remote.setPlaybackQueue(0, {item("p1"), item("p2"), item("now"), item("n1")}, 2);
  QDAssistantGetNowPlayingQueueDetails details(facilitiesInForce());
  details.setPreviousItemCount(2);
  details.setNextItemCount(3);
  details.setHashedRouteUIDs(hashed(std::vector<std::string>{"A", "B"}));  // several routes: the watch's queue
  auto response = object(run(details));
  EXPECT_EQ(response.className(), "QueueDetailsResponse");
  EXPECT_EQ(ranges(), (std::vector<std::pair<int64_t, int64_t>>{{-2, 2}, {1, 3}}));
  EXPECT_EQ(response.property("previousItems")->asArray()->size(), 2u);
  EXPECT_EQ(response.property("nextItems")->asArray()->size(), 1u);

  // Without this, ranges() would still list the two requests of the first half.
  remote.clearRecords();
  remote.setRemoteEndpoints({remoteEndpoint("E1", {device("A", true)}, 11)});
  remote.setPlaybackQueue(11, {item("now")}, 0);
  // The item counts sit on the embedded command, while the outer one supplies the route.
  auto embedded = std::make_shared<QDAssistantGetNowPlayingQueueDetails>(facilitiesInForce());
  embedded->setPreviousItemCount(2);
  embedded->setNextItemCount(3);
  QDAssistantGetNowPlayingQueueDetailsRemote remoteDetails(facilitiesInForce());
  remoteDetails.setHashedRouteUIDs({hashed("A")});
  remoteDetails.setQueueDetailsCommand(embedded);
  auto remoteResponse = object(run(remoteDetails));
  EXPECT_EQ(remoteResponse.className(), "QueueDetailsResponse");
  // Through the remote command the next items start at location 0, the current item. The queue
  // holds nothing but "now", so that is the single next item, and the previous list is empty.
  EXPECT_EQ(ranges(), (std::vector<std::pair<int64_t, int64_t>>{{-2, 2}, {0, 3}}));
  EXPECT_TRUE(remoteResponse.property("previousItems")->asArray()->empty());
  EXPECT_EQ(remoteResponse.property("nextItems")->asArray()->size(), 1u);
}

// A route that no endpoint offers fails both forms of the command. The last command, with two
// routes and no embedded command, fails too, whereas the plain form above answers several routes
// with the watch's queue.
TEST_F(AssistantQueriesTest, QueueDetailsFailures) {
  QDAssistantGetNowPlayingQueueDetails missing(facilitiesInForce());
  missing.setHashedRouteUIDs({hashed("Z")});
  EXPECT_EQ(object(run(missing)).className(), "CommandFailed");

  QDAssistantGetNowPlayingQueueDetailsRemote remoteMissing(facilitiesInForce());
  remoteMissing.setHashedRouteUIDs({hashed("Z")});
  remoteMissing.setQueueDetailsCommand(std::make_shared<QDAssistantGetNowPlayingQueueDetails>(facilitiesInForce()));
  EXPECT_EQ(object(run(remoteMissing, 5.0)).className(), "CommandFailed");

  QDAssistantGetNowPlayingQueueDetailsRemote two(facilitiesInForce());
  two.setHashedRouteUIDs(hashed(std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(object(run(two)).className(), "CommandFailed");
}
