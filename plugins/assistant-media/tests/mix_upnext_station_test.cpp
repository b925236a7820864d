/*
 * Runs the assistant commands that extend the up-next queue, start a mix from a seed track and
 * create a radio station against a simulated media remote. A test first shapes what the remote
 * offers or answers, then performs a command and judges it by the reply object, the recorded sends
 * and the log. The fixture gives the default origin an enabled insert command, so a test restates
 * only what it changes. Remote settings and records carry over between runs inside one test, which
 * makes the order of its steps matter.
 */
#include "plugins/assistant-media/QDAssistantMixUpNextStation.h"

#include <set>

#include "platform/medialibrary/sim/simulated_media_library.h"
#include "plugins/assistant-media/QDAssistantHostCodes.h"
#include "plugins/assistant-media/QDAssistantMediaObjects.h"
#include "plugins/assistant-media/tests/fixture.h"

namespace {

class MixUpNextStationTest : public AssistantTest {
 protected:
  MixUpNextStationTest() {
    connectPhone();
    // Command 125 is the insert command; here it is enabled with positions 0, 1 and 2 for origin
    // 0x434D504E. Tests that need a refusal replace this entry before they run the command.
    remote.setSupportedCommands(0x434D504E, {{125, true, {0, 1, 2}}});
  }
  // Without items the object has no items property at all.
  static HostObject object(const char* cls, const std::string& url, std::vector<std::string> itemURLs = {}) {
    return itemURLs.empty() ? mediaObject(cls, url) : mediaCollection(cls, url, itemURLs);
  }
  // Scans the whole record and overwrites on each match, so the latest send wins when a test
  // performs several commands without clearing. An empty result means the command was not sent,
  // which some tests assert directly.
  std::optional<mr::sim::SimulatedMediaRemote::SentCommand> lastSent(uint32_t command) {
    std::optional<mr::sim::SimulatedMediaRemote::SentCommand> last;
    for (const auto& s : remote.sentCommands()) {
      if (s.command == command) last = s;
    }
    return last;
  }
  ml::sim::ScopedMediaLibrary library;
};

TEST_F(MixUpNextStationTest, InsertionPositionsMustBeSupportedByAnEnabledInsertCommand) {
  using Infos = std::vector<QDAssistantCommandInfo>;
  // A position passes only if the entry for command 125 is enabled and lists it. Row three lists 0
  // but is disabled, and row four is enabled but for command 1, so both are refused.
  const struct {
    Infos infos;
    int32_t position;
    bool supported;
  } cases[] = {
      {{{125, true, {0, 1}}}, 1, true},
      {{{125, true, {0}}}, 2, false},
      {{{125, false, {0, 1, 2}}}, 0, false},
      {{{1, true, {}}}, 0, false},
      {{{125, true, {1}}, {125, true, {0}}}, 0, false},  // the first entry decides
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QDAssistantAddMediaItemsToUpNextQueue::_isInsertionPositionSupported_supportedCommands(c.position, c.infos),
              c.supported);
  }
  // The log gathers over the whole loop, yet only the second row asks for position 2, so exactly
  // one message may name it.
  EXPECT_EQ(logs.count("Insertion position requested (2) was not supported"), 1u);
}

TEST_F(MixUpNextStationTest, UpNextQueuesStoreItemsZeroIncludedAtThePosition) {
  QDAssistantAddMediaItemsToUpNextQueue command(facilitiesInForce());
  // Three kinds of item in one collection: store ID 0, which must survive as a real ID, store ID
  // 7, and a device item, which is left out with a warning. The tracklist therefore ends as [0,
  // 7].
  command.mediaCollection = object(QDAssistantMediaClass::kAlbumCollection, "x-tolpcollection-album://store/9",
                                   {"x-tolpmeditem://store/0", "x-tolpmeditem://store/7", "x-tolpmeditem://device/3"});
  // An unrecognised location does not fail the command; it falls back to position 0, as the
  // insertion option below shows.
  command.insertLocation = "Somewhere";
  EXPECT_EQ(replyClass(run(command)), platform::assistanthost::ClassName::kCommandSucceeded);
  const auto sent = lastSent(125);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->origin->uniqueIdentifier(), 0x434D504Eu);
  EXPECT_EQ(*option(sent->options, mr::OptionKey::kInsertionPosition), Value(int32_t{0}));
  const auto record = mr::SystemAppPlaybackQueue::fromExternalRepresentation(
      *option(sent->options, mr::OptionKey::kSystemAppPlaybackQueueData)->asData());
  ASSERT_TRUE(record);
  EXPECT_EQ(*record->field(field::kTracklistStoreIDs), Value(Value::Array{Value(int64_t{0}), Value(int64_t{7})}));
  // Adding to the queue must not interrupt what is playing, so the record carries an explicit
  // false rather than leaving the field out.
  EXPECT_EQ(*record->field(field::kShouldImmediatelyStartPlayback), Value(false));
  EXPECT_TRUE(logs.contains("WARNING: Unknown content origin for item x-tolpmeditem://device/3"));

  // The positions stay the same and only the enabled flag changes, so the error can come from
  // nothing but the disabled entry. The same command object is performed a second time.
  remote.setSupportedCommands(0x434D504E, {{125, false, {0, 1, 2}}});
  EXPECT_EQ(prop(run(command), "errorCode"), Value(QDAssistantHostErrorCode::kUpNextNotSupportedForCurrentQueue));

  QDAssistantAddMediaItemsToUpNextQueue missing(facilitiesInForce());
  // With no items given, the playlist itself has to be looked up in the library. This test adds
  // nothing there, so the lookup fails with the content origin error.
  missing.mediaCollection = object(QDAssistantMediaClass::kPlaylist, "x-tolpplaylist://device/404");
  missing.insertLocation = "Tail";
  EXPECT_EQ(prop(run(missing), "errorCode"), Value(code::kInvalidContentOrigin));
  EXPECT_TRUE(logs.contains("Collection does not exist in library"));
}

TEST_F(MixUpNextStationTest, UpNextNeedsThePositionAmongThoseTheNowPlayingAppSupports) {
  // Leaves out position 0, the one that "Head" asks for. "Tail" and "Later" ask for other
  // positions and still go through.
  remote.setSupportedCommands(0x434D504E, {{125, true, {1, 2}}});
  QDAssistantAddMediaItemsToUpNextQueue command(facilitiesInForce());
  command.mediaCollection = object(QDAssistantMediaClass::kAlbumCollection, "x-tolpcollection-album://store/9",
                                   {"x-tolpmeditem://store/7"});
  struct Case {
    const char* location;
    bool inserted;
  };
  for (const Case c : {Case{"Head", false}, Case{"Tail", true}, Case{"Later", true}}) {
    SCOPED_TRACE(c.location);
    // Both records must be emptied for each case: the refusal logged for "Head" would otherwise be
    // counted for "Tail", and the send made for "Tail" would satisfy the check for "Later".
    logs.clear();
    remote.clearRecords();
    command.insertLocation = c.location;
    const Value reply = run(command);
    if (c.inserted) {
      EXPECT_EQ(replyClass(reply), platform::assistanthost::ClassName::kCommandSucceeded);
      EXPECT_TRUE(lastSent(125));
    } else {
      EXPECT_EQ(prop(reply, "errorCode"), Value(QDAssistantHostErrorCode::kUpNextNotSupportedForCurrentQueue));
      EXPECT_FALSE(lastSent(125));
    }
    EXPECT_EQ(logs.count("Insertion position requested (0) was not supported"), c.inserted ? 0u : 1u);
  }
}

TEST_F(MixUpNextStationTest, UpNextRouteSearchCoversEveryDecodedIdentifier) {
  remote.setRemoteEndpoints({remoteEndpoint("E1", {device("A", true)}, 11)});
  // No insert location is set on the command below and origin 11 offers only position 0, so
  // success also shows that 0 is the default.
  remote.setSupportedCommands(11, {{125, true, {0}}});
  QDAssistantAddMediaItemsToUpNextQueue command(facilitiesInForce());
  command.mediaCollection = object(QDAssistantMediaClass::kAlbumCollection, "x-tolpcollection-album://store/9",
                                   {"x-tolpmeditem://store/7"});
  // Only one route names a device that some endpoint holds, and not the first in order.
  command.setHashedRouteUIDs(hashed(std::vector<std::string>{"0-NOWHERE", "A"}));
  EXPECT_EQ(replyClass(run(command)), platform::assistanthost::ClassName::kCommandSucceeded);
  const auto sent = lastSent(125);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->origin->uniqueIdentifier(), 11u);
  const auto searches = remote.calls("searchForOutputDevices");
  // Both routes go out in a single search instead of one search per route. The identifiers are
  // compared as a set because their order is not part of the contract.
  ASSERT_EQ(searches.size(), 1u);
  const auto* uids = option(searches[0].arguments, "uids")->asArray();
  ASSERT_TRUE(uids);
  EXPECT_EQ(std::set<Value>(uids->begin(), uids->end()), (std::set<Value>{Value("0-NOWHERE"), Value("A")}));
  EXPECT_EQ(*option(searches[0].arguments, "features"), Value(uint32_t{8}));
}

TEST_F(MixUpNextStationTest, GroupLeaderAndSupportedCommandsAnswerOnTheMainQueue) {
  // With no companion and only the local origin available, the command has to go through the group
  // leader to find its target, which is endpoint E1 with origin 11.
  remote.setCompanionConnected(false);
  remote.setAvailableOrigins({remote.localOrigin()});
  remote.setRemoteEndpoints({remoteEndpoint("E1", {device("A", true)}, 11)});
  // A leader answer with the no-group-leader error still names the endpoint to use.
  remote.setGroupLeaderOfLocalDevice("E1", platform::Error::make(mr::kErrorDomain, mr::ErrorCode::kNoGroupLeader));
  // Origin 11 accepts only position 1 while "Head" asks for 0. The resulting up-next error proves
  // that the leader's endpoint was reached and its supported commands were read, despite the
  // leader error.
  remote.setSupportedCommands(11, {{125, true, {1}}});
  QDAssistantAddMediaItemsToUpNextQueue command(facilitiesInForce());
  command.mediaCollection = object(QDAssistantMediaClass::kAlbumCollection, "x-tolpcollection-album://store/9",
                                   {"x-tolpmeditem://store/7"});
  command.insertLocation = "Head";
  // The optional separates a completion that never ran (empty) from one that ran off the main
  // queue (false). Shared ownership keeps it alive for as long as the callback exists.
  auto onMain = std::make_shared<std::optional<bool>>();
  ReplyRecorder recorder;
  auto record = recorder.completion();
  command.performWithCompletion([onMain, record](const Value& reply) {
    *onMain = platform::DispatchQueue::main()->isCurrent();
    record(reply);
  });
  env.runUntilIdle();
  ASSERT_EQ(recorder.count(), 1u);
  EXPECT_EQ(prop(recorder.last(), "errorCode"), Value(QDAssistantHostErrorCode::kUpNextNotSupportedForCurrentQueue));
  EXPECT_EQ(*onMain, std::optional<bool>(true));
  EXPECT_TRUE(logs.contains("Group leader endpoint is: "));

  // Any other leader error fails before the supported commands are asked.
  remote.clearRecords();
  // Same error domain but a different code, so the tolerance for a missing group leader must
  // depend on the code. The records were cleared first, so the zero count below covers this run
  // alone.
  remote.setGroupLeaderOfLocalDevice("E1", platform::Error::make(mr::kErrorDomain, 1));
  EXPECT_EQ(replyClass(run(command)), platform::assistanthost::ClassName::kCommandFailed);
  EXPECT_EQ(remote.callCount("getSupportedCommands"), 0u);
}

TEST_F(MixUpNextStationTest, MixoraSummonSetsOrInsertsAMixOfTheSeed) {
  QDAssistantMixoraSummon noSeed(facilitiesInForce());
  const Value failed = run(noSeed);
  EXPECT_EQ(replyClass(failed), QDAssistantMixoraClass::kSummonFailed);
  EXPECT_EQ(prop(failed, "reason"), Value("No seed track"));

  QDAssistantMixoraSummon summon(facilitiesInForce());
  // Without an insert location the summon replaces the queue through command 122; once the
  // location is set further down, the same object sends 125 instead.
  summon.mediaItem = object(QDAssistantMediaClass::kSong, "x-tolpmeditem://store/55");
  summon.setRefId("ref-9");
  EXPECT_EQ(replyClass(run(summon)), QDAssistantMixoraClass::kSummonSucceeded);
  auto sent = lastSent(122);
  ASSERT_TRUE(sent);
  // The command's ref ID travels on as the context ID of the playback request.
  EXPECT_EQ(*option(sent->options, mr::OptionKey::kContextID), Value("ref-9"));
  const auto record = mr::SystemAppPlaybackQueue::fromExternalRepresentation(
      *option(sent->options, mr::OptionKey::kSystemAppPlaybackQueueData)->asData());
  // The seed is rewritten from the media item URL into a track URL that keeps the store ID:
  // store/55 becomes 3/55.
  EXPECT_EQ(*record->field(field::kSeedTrackURL), Value("x-castrel-track://3/55"));

  summon.upNextInsertLocation = "Tail";
  // The simulated app now answers with status 9. The insert is still sent, at position 1 for
  // "Tail", but the reply turns into a summon failure that carries the 9 as its error code.
  remote.setSendAnswerForOrigin(0x434D504E, {0, {9}, 0});
  const Value rejected = run(summon);
  EXPECT_EQ(replyClass(rejected), QDAssistantMixoraClass::kSummonFailed);
  EXPECT_EQ(prop(rejected, "errorCode"), Value(int64_t{9}));
  EXPECT_EQ(*option(lastSent(125)->options, mr::OptionKey::kInsertionPosition), Value(int32_t{1}));
}

TEST_F(MixUpNextStationTest, CreateStationAsksTheSystemMediaApp) {
  QDAssistantCreateRadioStation none(facilitiesInForce());
  EXPECT_EQ(prop(run(none), "reason"), Value("No station URL was provided."));

  QDAssistantCreateRadioStation create(facilitiesInForce());
  create.stationURL = QDURL::parse("x-tolpradio://store/ra.5");
  EXPECT_EQ(replyClass(run(create)), platform::assistanthost::ClassName::kCommandSucceeded);
  const auto sent = lastSent(121);
  ASSERT_TRUE(sent);
  // Creating a station must not start it, so the begin-playback option is sent as an explicit
  // false. No ref ID was set on this command, and accordingly no context ID option appears.
  EXPECT_EQ(*option(sent->options, QDAssistantBeginRadioPlaybackOptionKey), Value(false));
  EXPECT_EQ(*option(sent->options, QDAssistantStationURLOptionKey), Value("x-tolpradio://store/ra.5"));
  EXPECT_FALSE(option(sent->options, mr::OptionKey::kContextID));

  // A non-zero status from the app becomes a readable reason that quotes the station URL, so the
  // failed request can be told from the text alone.
  remote.setSendAnswerForOrigin(0x434D504E, {0, {1}, 0});
  EXPECT_EQ(prop(run(create), "reason"),
            Value("The system media app reported that creating the station was unsuccessful. (stationURL = "
                  "x-tolpradio://store/ra.5)"));
}

}  // namespace
