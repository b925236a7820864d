/*
 * Performs the playback commands against a simulated media remote and checks the number, options
 * and destination of what is sent, as well as the reply. The fixture offers one remote endpoint
 * with device A, and its run helper addresses a command to that device, lets pending work finish
 * and returns the reply with the last command sent. Some commands follow that route, while others
 * go to the now-playing app or to a named app. Answers set on the remote remain in force for later
 * runs in the same test.
 */
#include "plugins/assistant-media/transport.h"

#include "plugins/assistant-media/tests/fixture.h"

class AssistantTransportTest : public AssistantTest {
 protected:
  void SetUp() override {
    // Origin 11 is the number that a command routed to device A must show in its path.
    remote.setRemoteEndpoints({remoteEndpoint("E1", {device("A", true)}, 11)});
    remote.setNowPlayingClient(11, "com.app");
  }
  // Runs a route command for device A and gives its reply and the command sent (if any).
  template <typename T>
  std::pair<Value, std::optional<platform::mediaremote::sim::SimulatedMediaRemote::SentCommand>> run(T& command) {
    // The reference ID is set because many commands pass it on as their "ContextID" option.
    command.setRefId("ref-1");
    command.setHashedRouteUIDs({hashed("A")});
    ReplyRecorder replies;
    // Clearing the records first ensures that the command returned below was sent by this run and
    // not by an earlier one.
    remote.clearRecords();
    command.performWithCompletion(replies.completion());
    env.runUntilIdle();
    // Exactly one reply is demanded of each command, whether or not it sends anything.
    EXPECT_EQ(replies.count(), 1u);
    auto sent = remote.sentCommands();
    if (sent.empty()) return {replies.last(), std::nullopt};
    return {replies.last(), sent.back()};
  }
};

TEST_F(AssistantTransportTest, RouteCommandsCarryTheirNumberAndOptions) {
  const Value ref("ref-1");
  {
    QDAssistantSkipToNextItem c(facilitiesInForce());
    auto [reply, sent] = run(c);
    EXPECT_EQ(replyClass(reply), "CommandSucceeded");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->command, 4u);
    EXPECT_EQ(*option(sent->options, "ContextID"), ref);
    EXPECT_EQ(sent->path.origin->uniqueIdentifier(), 11u);
  }
  {
    QDAssistantSkipToPreviousItem c(facilitiesInForce());
    auto [reply, sent] = run(c);
    EXPECT_EQ(sent->command, 5u);
    // Unlike skipping forward, going back is also expected to carry this option.
    EXPECT_EQ(*option(sent->options, "RequestDefermentToPlaybackQueuePosition"), Value(true));
  }
  // The sign selects the command and the interval is sent as positive seconds: -1500 gives command
  // 18 with 1.5. Zero counts as forward. Fractions of a millisecond are cut off, so 2500.9 becomes
  // 2500 and then 2.5.
  struct Skip {
    Value adjustment;
    uint32_t command;
    double seconds;
  } skips[] = {{Value(-1500), 18, 1.5}, {Value(0), 17, 0.0}, {Value(2500.9), 17, 2.5}};
  for (const auto& s : skips) {
    QDAssistantSkipTimeInterval c(facilitiesInForce());
    c.setTimeInterval(s.adjustment);
    auto [reply, sent] = run(c);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->command, s.command);
    EXPECT_EQ(*option(sent->options, "SkipInterval"), Value(s.seconds));
    EXPECT_EQ(*option(sent->options, "ContextID"), ref);
  }
  {
    QDAssistantSeekToPlaybackPosition c(facilitiesInForce());
    c.setPositionInMilliseconds(Value(int64_t(90000)));
    auto [reply, sent] = run(c);
    EXPECT_EQ(sent->command, 24u);
    // The position is passed on in milliseconds, not converted to seconds as skip intervals are,
    // and no context ID goes with it.
    EXPECT_EQ(*option(sent->options, "PlaybackPosition"), Value(int64_t(90000)));
    EXPECT_EQ(option(sent->options, "ContextID"), nullptr);
  }
  {
    QDAssistantSetPlaybackSpeed c(facilitiesInForce());
    c.setScalingFactor(1.5);
    auto [reply, sent] = run(c);
    EXPECT_EQ(sent->command, 19u);
    EXPECT_EQ(*option(sent->options, "PlaybackRate"), Value(1.5));
  }
}

TEST_F(AssistantTransportTest, ShuffleAndRepeatModes) {
  // Every name is tried on both commands, so a name known to one also tests refusal by the other:
  // "All" is repeat mode 3 but no shuffle mode.
  struct Mode {
    const char* name;
    int32_t shuffle;  // 0: refused
    int32_t repeat;
  } modes[] = {{"Off", 1, 0}, {"Albums", 2, 0}, {"Songs", 3, 0}, {"All", 0, 3}, {"One", 0, 2}, {"None", 0, 1}, {"x", 0, 0}};
  // Either command: the mode's number under `key` with command `number`, or no send and a
  // failure for a mode it does not know (0).
  const auto expectMode = [&](auto& command, int32_t expected, uint32_t number, const char* key) {
    auto [reply, sent] = run(command);
    if (!expected) {
      EXPECT_FALSE(sent);
      EXPECT_EQ(replyClass(reply), "CommandFailed");
      return;
    }
    // A failed assertion leaves only this lambda, so the other command and the remaining modes are
    // still checked.
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->command, number);
    EXPECT_EQ(*option(sent->options, key), Value(expected));
    EXPECT_EQ(*option(sent->options, "ContextID"), Value("ref-1"));
  };
  for (const auto& m : modes) {
    // The checks sit in a shared lambda, so the trace is what tells which mode failed.
    SCOPED_TRACE(m.name);
    QDAssistantSetShuffleMode shuffle(facilitiesInForce());
    shuffle.setShuffleMode(m.name);
    expectMode(shuffle, m.shuffle, 26u, "ShuffleMode");
    QDAssistantSetRepeatMode repeat(facilitiesInForce());
    repeat.setRepeatMode(m.name);
    expectMode(repeat, m.repeat, 25u, "RepeatMode");
  }
}

TEST_F(AssistantTransportTest, SetStateGoesToTheLocalNowPlayingApp) {
  // Command 0 is a real number here, so an optional, not a zero, marks the states for which
  // nothing may be sent.
  struct Case {
    int64_t state;
    std::optional<uint32_t> command;
  } cases[] = {{1, 0}, {2, 1}, {3, 3}, {0, std::nullopt}, {4, std::nullopt}};
  for (const auto& c : cases) {
    QDAssistantSetState command(facilitiesInForce());
    command.setState(c.state);
    auto [reply, sent] = run(command);
    if (!c.command) {
      EXPECT_FALSE(sent);
      auto object = assistanthost::HostObject::fromDictionary(*reply.asDictionary());
      EXPECT_EQ(*object->property("reason"), Value("Unsupported command"));
      continue;
    }
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->via, "nowPlaying");
    // The helper sets a route to device A, yet this command ignores it and names no origin.
    EXPECT_EQ(sent->origin, nullptr);
    EXPECT_EQ(sent->command, *c.command);
    EXPECT_EQ(replyClass(reply), "CommandSucceeded");
  }
  remote.setDefaultSendAnswer({0, {5}, 0});
  QDAssistantSetState failing(facilitiesInForce());
  failing.setState(2);
  EXPECT_EQ(replyClass(run(failing).first), "CommandFailed");
  QDAssistantSetState silent(facilitiesInForce());
  silent.setState(1);
  // A null completion has to be accepted, here even while the remote gives the failing answer set
  // above.
  silent.performWithCompletion(nullptr);
  env.runUntilIdle();
}

TEST_F(AssistantTransportTest, OutputSourceRepliesNothingOnce) {
  QDAssistantSetOutputSource c(facilitiesInForce());
  ReplyRecorder replies;
  c.performWithCompletion(replies.completion());
  // The reply is already there without running pending tasks, so this command answers within the
  // call.
  EXPECT_EQ(replies.count(), 1u);
  EXPECT_TRUE(replies.last().isNull());
}

TEST_F(AssistantTransportTest, PlaybackImminentHoldsTheCommandGroupAndStartPlaybackStopsDiscovery) {
  // The answer is held back for one second, leaving time to look at the command group while the
  // send is pending.
  remote.setSendAnswerForOrigin(0, {0, {0}, 1.0});
  QDAssistantMusicPlaybackImminent imminent(facilitiesInForce());
  ReplyRecorder replies;
  imminent.performWithCompletion(replies.completion());
  env.runUntilIdle();
  // Waiting with a zero timeout only polls: false means that the command still holds the group,
  // and it turns true once the answer arrives.
  EXPECT_FALSE(QDAssistantGetCommandGroup()->wait(0));
  env.advance(1.0);
  EXPECT_TRUE(QDAssistantGetCommandGroup()->wait(0));
  EXPECT_EQ(replyClass(replies.last()), "CommandSucceeded");
  auto sent = remote.sentCommands().back();
  EXPECT_EQ(sent.via, "app");
  EXPECT_EQ(sent.command, 132u);
  EXPECT_EQ(sent.bundleIdentifier, "com.orvix.Sonvara");
  EXPECT_TRUE(logs.contains("Background discovery: STARTED"));

  // The send now fails, which shows that discovery is stopped even when playback does not start.
  remote.setDefaultSendAnswer({1, {}, 0});
  QDAssistantStartPlayback play(facilitiesInForce());
  auto [reply, playSent] = run(play);
  EXPECT_EQ(replyClass(reply), "CommandFailed");
  EXPECT_EQ(playSent->command, 0u);
  EXPECT_TRUE(logs.contains("Background discovery: STOPPED"));
}

TEST_F(AssistantTransportTest, RatingGoesToThePhoneWhenConnected) {
  for (bool phone : {true, false}) {
    // The second pass replaces the origins with just the local one, which undoes the phone
    // connection of the first.
    if (phone) connectPhone();
    else remote.setAvailableOrigins({remote.localOrigin()});
    QDAssistantRateMediaEntity rate(facilitiesInForce());
    rate.setRating(4);
    auto [reply, sent] = run(rate);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->via, "nowPlaying");
    EXPECT_EQ(sent->command, 20u);
    // The rating is sent as a fraction of five, so 4 becomes 0.8.
    EXPECT_EQ(*option(sent->options, "Rating"), Value(0.8f));
    EXPECT_EQ(sent->origin->uniqueIdentifier(), phone ? 0x434D504Eu : 0u);
  }
  QDAssistantRateMediaEntity zero(facilitiesInForce());
  zero.setRating(0);
  // Zero is a valid rating and is sent, not treated as missing.
  EXPECT_EQ(*option(run(zero).second->options, "Rating"), Value(0.0f));

  // Origin 0 is the local one, where commands go once the phone is gone; it has to list 21 and 22
  // as supported for like and dislike.
  remote.setSupportedCommands(0, {{21, true, {}}, {22, true, {}}});
  QDAssistantLikesMediaEntity like(facilitiesInForce());
  auto [likeReply, likeSent] = run(like);
  EXPECT_EQ(likeSent->command, 21u);
  QDAssistantDislikesMediaEntity dislike(facilitiesInForce());
  EXPECT_EQ(run(dislike).second->command, 22u);
}

TEST_F(AssistantTransportTest, TheBundleTableMakesEveryHandlerByName) {
  // A handler must report the name it was made by. Sync handlers are made through their own call,
  // and an unknown name gives null instead of a default handler.
  assistanthost::HandlerTable table;
  QDAssistantRegisterHandlerClasses(table, facilitiesInForce());
  for (const char* name : {"QDAssistantStartPlayback", "QDAssistantSetState", "QDAssistantRateMediaEntity",
                           "QDAssistantSetQueue", "QDAssistantSearch", "QDAssistantSetMusicInfluence"}) {
    auto command = table.makeCommand(name);
    ASSERT_NE(command, nullptr) << name;
    EXPECT_EQ(command->className(), name);
  }
  EXPECT_NE(table.makeSyncHandler("QDAssistantSyncHandler"), nullptr);
  EXPECT_EQ(table.makeCommand("QDAssistantNoSuchThing"), nullptr);
}
