/*
 * Checks how commands are routed to a destination: the local player, a group of output devices, a
 * single endpoint, hashed routes or the paired phone. Each test sets up endpoints and canned
 * answers on the simulated remote, sends, and then reads back the recorded commands, their order
 * and the channel they used. Results arrive as a send error, a separate assistant error code and a
 * list of statuses, and the tests keep these apart. Direct sends must have answered by the time
 * the call returns, whereas route and feedback commands generally need the environment to run
 * until idle.
 */
#include "plugins/assistant-media/sending.h"

#include "platform/assistanthost/assistanthost.h"
#include "plugins/assistant-media/errors.h"
#include "plugins/assistant-media/tests/fixture.h"

using platform::mediaremote::ReturnStatuses;
using platform::mediaremote::SendError;

namespace {

// The value 99 marks a field no callback has written, so a send that never answers can't pass for
// success, which is 0. The call count catches both missing and repeated callbacks.
struct Outcome {
  SendError sendError = 99;
  int64_t code = 99;
  ReturnStatuses statuses;
  int calls = 0;
};

// A minimal queue whose record is always of type 2 with one station identifier; only the context
// varies. The type is read back after the send to show that the record survived being serialized.
class Queue final : public QDAssistantPlaybackQueueDescription {
 public:
  explicit Queue(std::optional<std::string> context) : context_(std::move(context)) {}
  std::optional<std::string> contextID() const override { return context_; }
  platform::mediaremote::SystemAppPlaybackQueueRef createRemotePlaybackQueue() const override {
    auto record = std::make_shared<platform::mediaremote::SystemAppPlaybackQueue>(2);
    record->setField(platform::mediaremote::QueueField::kStationStringIdentifier, Value("ra.1"));
    return record;
  }

 private:
  std::optional<std::string> context_;
};

}  // namespace

// Wraps the asynchronous send interface so a test gets one finished outcome back, and counts
// recorded sends by channel.
class AssistantSendingTest : public AssistantTest {
 protected:
  // The callback writes to a local by reference, so it has to run before the send returns; the
  // check for exactly one call enforces that. The default command 122 is the one recorded as
  // setting the queue.
  Outcome send(const QDAssistantRemoteControlDestinationRef& destination, uint32_t command = 122) {
    Outcome outcome;
    QDAssistantSendCommandToDestination(facilitiesInForce(), command, std::nullopt, destination,
                                        [&](SendError e, int64_t code, const ReturnStatuses& s) {
                                          outcome.sendError = e;
                                          outcome.code = code;
                                          outcome.statuses = s;
                                          ++outcome.calls;
                                        });
    EXPECT_EQ(outcome.calls, 1);
    return outcome;
  }
  // Names the target by device identifiers only, leaving the code under test to find the endpoints
  // or to recognise its own device.
  static QDAssistantMutableRemoteControlDestinationRef toDevices(std::vector<std::string> uids) {
    auto d = std::make_shared<QDAssistantMutableRemoteControlDestination>("com.orvix.Sonvara");
    d->setOutputDeviceUIDs(std::move(uids));
    return d;
  }
  size_t sendsVia(const std::string& via) const {
    size_t n = 0;
    for (const auto& s : remote.sentCommands()) n += s.via == via;
    return n;
  }
};

TEST_F(AssistantSendingTest, PlainLocalSendTagsOptionsAndMapsTheAnswer) {
  // An explicit local origin and no device list give the simplest route, straight to the player.
  auto destination = std::make_shared<QDAssistantRemoteControlDestination>("com.app", std::nullopt, remote.localOrigin());
  auto ok = send(destination);
  EXPECT_EQ(ok.sendError, 0u);
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(ok.statuses, ReturnStatuses{0});
  ASSERT_EQ(remote.sentCommands().size(), 1u);
  const auto sent = remote.sentCommands()[0];
  EXPECT_EQ(sent.via, "player");
  EXPECT_TRUE(sent.setQueue);
  EXPECT_EQ(sent.path.clientBundleIdentifier, "com.app");
  EXPECT_EQ(*option(sent.options, "RemoteControlInterfaceIdentifier"), Value("com.orvix.Cantorel"));
  EXPECT_TRUE(logs.contains("Dispatching SetPlaybackQueue command to local destination:"));

  // A failure reported by the remote comes through as the send error, while the assistant code
  // stays 0. Command 0 also shows that the queue flag depends on the command.
  remote.setDefaultSendAnswer({4, {}, 0});
  auto failed = send(destination, 0);
  EXPECT_EQ(failed.sendError, 4u);
  EXPECT_EQ(failed.code, 0);
  EXPECT_FALSE(remote.sentCommands().back().setQueue);

  // The answer itself is a success but comes 6 seconds late, beyond the safety limit, so the code
  // reports a timeout.
  remote.setDefaultSendAnswer({0, {0}, 6.0});
  auto late = send(destination);
  EXPECT_EQ(late.code, QDAssistantErrorCode::kSafetyTimeout);
  EXPECT_TRUE(logs.contains("Timed out while trying to send command to local player"));
  // Moves the clock on so that the delayed answer falls due within this test.
  env.advance(2);
}

TEST_F(AssistantSendingTest, LocalIdentityIsPreparedLocallyNeverSentExternally) {
  // "PAIR" now counts as this device's own identifier. Although "B" is requested as well, its
  // presence in the list is enough to switch to local preparation, with one send to the player and
  // none to a group.
  setLocalDevice("WATCH", "PAIR");
  auto outcome = send(toDevices({"PAIR", "B"}));
  EXPECT_EQ(outcome.code, 0);
  EXPECT_TRUE(logs.contains("Local identifier requested, processing locally."));
  EXPECT_TRUE(logs.contains("Modified local system music context."));
  EXPECT_EQ(sendsVia("group"), 0u);
  EXPECT_EQ(sendsVia("player"), 1u);
  EXPECT_EQ(remote.callCount("sharedAudioPresentation"), 1u);

  // The local leader pauses its own player first.
  remote.clearRecords();
  // The records were just cleared, so index 0 is the first command of this send: the pause,
  // command 1, which has to come before the queue is replaced.
  remote.setLocalDeviceIsGroupLeader(true);
  send(toDevices({"PAIR"}));
  ASSERT_GE(remote.sentCommands().size(), 2u);
  EXPECT_EQ(remote.sentCommands()[0].via, "nowPlaying");
  EXPECT_EQ(remote.sentCommands()[0].command, 1u);
}

TEST_F(AssistantSendingTest, ExternalOutcomes) {
  auto notControllable = device("NC");
  // The flag is cleared on a copy, and it is this copy that goes into endpoint E2.
  auto nc = std::make_shared<OutputDevice>(*notControllable);
  nc->isRemoteControllable = false;
  remote.setRemoteEndpoints({remoteEndpoint("E1", {device("A", true), device("B")}, 11),
                             remoteEndpoint("E2", {nc}, 12)});
  // Each row gives the requested devices, the error the group send answers with, and what should
  // follow: the code, whether local preparation was attempted, and whether the active endpoint was
  // changed. The rows with numeric errors show that the domain counts: 5 in the media remote
  // domain is a connection failure, but 5 from "elsewhere" gives code 0. Likewise 200 and 201
  // differ, as only the first is reported as a silent primary.
  struct Case {
    const char* name;
    std::vector<std::string> uids;
    platform::ErrorRef groupError;
    int64_t code;
    bool preparedLocally;
    bool removedEndpoint;
  } cases[] = {
      {"two devices", {"A", "B"}, nullptr, 0, false, false},
      {"one device", {"A"}, nullptr, QDAssistantErrorCode::kStoppedPlaybackOnPrimary, false, false},
      {"nothing found", {"Z"}, nullptr, QDAssistantErrorCode::kOutputDevicesNotDiscovered, false, true},
      {"not controllable", {"NC"}, nullptr, 0, true, true},
      {"leader unavailable", {"A", "B"}, platform::Error::make(platform::mediaremote::kErrorDomain, 200),
       QDAssistantErrorCode::kStoppedPlaybackOnSilentPrimary, false, false},
      {"leader silent", {"A", "B"}, platform::Error::make(platform::mediaremote::kErrorDomain, 201), 0, false, false},
      {"other grouping error", {"A", "B"}, platform::Error::make(platform::mediaremote::kErrorDomain, 5),
       QDAssistantErrorCode::kRemoteControlConnectionFailed, false, true},
      {"foreign error", {"A", "B"}, platform::Error::make("elsewhere", 5), 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row checks for absent log lines and exact call counts, so traces of the row before
    // would spoil it.
    remote.clearRecords();
    logs.clear();
    remote.setGroupSendAnswer(c.groupError, {0});
    auto outcome = send(toDevices(c.uids));
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(logs.contains("Attempting local device system music context modification"), c.preparedLocally);
    // One recorded call is expected where the row says the endpoint was removed, and none
    // otherwise.
    EXPECT_EQ(remote.calls("activeEndpoint").size(), c.removedEndpoint ? 1u : 0u);
  }
  // Grouped sends carry the send-options number.
  remote.clearRecords();
  send(toDevices({"A", "B"}));
  ASSERT_EQ(sendsVia("group"), 1u);
  EXPECT_EQ(*option(remote.sentCommands().back().options, "SendOptionsNumber"), Value(int32_t(1)));
}

TEST_F(AssistantSendingTest, PredictedLeaderIsPausedBeforeGrouping) {
  // The two devices start out on separate endpoints, and the predicted leader "B" is on E2 with
  // origin 12. That is why the pause must go to origin 12 and not to E1.
  remote.setRemoteEndpoints({remoteEndpoint("E1", {device("A", true)}, 11), remoteEndpoint("E2", {device("B")}, 12)});
  remote.setPredictedGroupLeader("B");
  send(toDevices({"A", "B"}));
  auto sent = remote.sentCommands();
  // Exactly two commands, in this order: the leader's pause first, then the grouped send.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].via, "nowPlaying");
  EXPECT_EQ(sent[0].command, 1u);
  EXPECT_EQ(sent[0].origin->uniqueIdentifier(), 12u);
  EXPECT_EQ(sent[1].via, "group");
  EXPECT_TRUE(logs.contains("Proceeding with queue modification."));
}

TEST_F(AssistantSendingTest, SlowLocalPreparationTimesOut) {
  setLocalDevice("WATCH", "PAIR");
  // The answer on group leadership takes 9 seconds, longer than local preparation may last, so the
  // send ends with its own error code instead of waiting.
  remote.setLocalDeviceIsGroupLeader(false, 9.0);
  EXPECT_EQ(send(toDevices({"PAIR"})).code, QDAssistantErrorCode::kOutputContextNotPrepared);
  env.advance(5);
}

TEST_F(AssistantSendingTest, OutputGroupSendMakesTheEndpointActive) {
  auto endpoint = std::make_shared<Endpoint>(remoteEndpoint("E1", {device("A", true)}, 11));
  auto destination = std::make_shared<QDAssistantMutableRemoteControlDestination>("com.app");
  // With an endpoint given directly there is nothing to discover, and the command goes to that
  // endpoint's origin, 11.
  destination->setOutputGroup(endpoint);
  EXPECT_EQ(send(destination).code, 0);
  auto active = remote.calls("activeEndpoint");
  ASSERT_EQ(active.size(), 1u);
  // The change value is 0 after a successful send and 1 after a failed one, as the second half
  // shows with error 3.
  EXPECT_EQ(active[0].arguments.at(Value("change")), Value(int32_t(0)));
  EXPECT_EQ(remote.sentCommands().back().path.origin->uniqueIdentifier(), 11u);

  remote.setSendAnswerForOrigin(11, {3, {}, 0});
  auto failed = send(destination);
  EXPECT_EQ(failed.sendError, 3u);
  EXPECT_EQ(remote.calls("activeEndpoint").back().arguments.at(Value("change")), Value(int32_t(1)));
}

TEST_F(AssistantSendingTest, PlainRouteCommandRepliesOnceAfterEveryEndpoint) {
  ReplyRecorder empty;
  // With no routes there is nothing to wait for, so the failure is there without running the
  // environment.
  QDAssistantSendBarebonesCommandToHashedRouteUIDs(facilitiesInForce(), 4, std::nullopt, {}, empty.completion());
  EXPECT_EQ(replyClass(empty.last()), "CommandFailed");
  EXPECT_TRUE(logs.contains("Sending failure response."));

  remote.setRemoteEndpoints({remoteEndpoint("E1", {device("A", true)}, 11), remoteEndpoint("E2", {device("B", true)}, 12)});
  remote.setNowPlayingClient(11, "com.app");
  remote.setNowPlayingClient(12, "com.app");
  ReplyRecorder both;
  QDAssistantSendBarebonesCommandToHashedRouteUIDs(facilitiesInForce(), 4, std::nullopt,
                                                   hashed(std::vector<std::string>{"A", "B"}), both.completion());
  // The endpoints answer separately. Only when both have done so may the reply come, and it must
  // come once, not once per endpoint.
  env.runUntilIdle();
  ASSERT_EQ(both.count(), 1u);
  EXPECT_EQ(replyClass(both.last()), "CommandSucceeded");
  EXPECT_EQ(sendsVia("player"), 2u);

  // E1 still succeeds, but a single failing endpoint turns the combined reply into a failure.
  remote.setSendAnswerForOrigin(12, {1, {}, 0});
  ReplyRecorder oneFails;
  QDAssistantSendBarebonesCommandToHashedRouteUIDs(facilitiesInForce(), 4, std::nullopt,
                                                   hashed(std::vector<std::string>{"A", "B"}), oneFails.completion());
  env.runUntilIdle();
  ASSERT_EQ(oneFails.count(), 1u);
  EXPECT_EQ(replyClass(oneFails.last()), "CommandFailed");

  // The hashed form of "B" can no longer be decoded. The failure is again immediate, even though
  // "A" is still readable.
  security.failInput("#B");
  ReplyRecorder undecodable;
  QDAssistantSendBarebonesCommandToHashedRouteUIDs(
      facilitiesInForce(), 4, std::nullopt, hashed(std::vector<std::string>{"A", "B"}), undecodable.completion());
  EXPECT_EQ(replyClass(undecodable.last()), "CommandFailed");
}

TEST_F(AssistantSendingTest, FeedbackChecksSupportAndTheItem) {
  namespace code = platform::assistanthost::ErrorCode;
  // Returns -1 when the reply has no error code or it isn't a number, so a missing code never
  // equals an expected one by accident.
  auto errorCode = [](const Value& reply) {
    auto object = assistanthost::HostObject::fromDictionary(*reply.asDictionary());
    const Value* c = object ? object->property(platform::assistanthost::Property::kErrorCode) : nullptr;
    return c ? c->asInt64().value_or(-1) : -1;
  };
  ReplyRecorder unsupported;
  // No supported commands have been set up yet, so command 21 is refused before anything is sent.
  QDAssistantSendFeedbackCommand(facilitiesInForce(), 21, unsupported.completion());
  env.runUntilIdle();
  EXPECT_EQ(replyClass(unsupported.last()), "CommandFailed");
  EXPECT_EQ(errorCode(unsupported.last()), code::kCannotLikeLocalMediaEntity);
  EXPECT_TRUE(logs.contains("Feedback command is NOT supported by now playing item."));

  connectPhone();
  // Being listed is enough: 21 is marked false here and is still sent, as the single recorded
  // command shows. The phone answers with status 7, and because the playing item is a shared radio
  // station, that status becomes the shared-station error.
  remote.setSupportedCommands(0x434D504E, {{21, false, {}}});
  remote.setNowPlayingInfo(0x434D504E, {{Value("IsMusicApp"), Value(true)}, {Value("IsSharedRadioStation"), Value(true)}});
  remote.setSendAnswerForOrigin(0x434D504E, {0, {7}, 0});
  ReplyRecorder shared;
  QDAssistantSendFeedbackCommand(facilitiesInForce(), 21, shared.completion());
  env.runUntilIdle();
  EXPECT_EQ(errorCode(shared.last()), code::kCannotLikeSharedRadioStation);
  ASSERT_EQ(remote.sentCommands().size(), 1u);
  EXPECT_EQ(remote.sentCommands()[0].origin->uniqueIdentifier(), 0x434D504Eu);

  // The phone would now accept the command, so the first failure below can only come from the
  // check of supported commands.
  remote.setSendAnswerForOrigin(0x434D504E, {0, {0}, 0});
  ReplyRecorder liked;
  QDAssistantSendFeedbackCommand(facilitiesInForce(), 22, liked.completion());
  env.runUntilIdle();
  EXPECT_EQ(replyClass(liked.last()), "CommandFailed");  // 22 is not among the supported commands
  remote.setSupportedCommands(0x434D504E, {{22, true, {}}});
  // The recorder is reused; last() picks the newer reply.
  QDAssistantSendFeedbackCommand(facilitiesInForce(), 22, liked.completion());
  env.runUntilIdle();
  EXPECT_EQ(replyClass(liked.last()), "CommandSucceeded");
}

TEST_F(AssistantSendingTest, PlaybackQueueCarriesItsRecordAndGoesToTheGroupLeader) {
  remote.setRemoteEndpoints({remoteEndpoint("E1", {device("A", true)}, 11)});
  // This device now belongs to a group led by E1, so a queue meant for the system media
  // application is redirected to origin 11.
  remote.setGroupLeaderOfLocalDevice("E1", nullptr);
  Queue withoutContext(std::nullopt);
  Outcome outcome;
  QDAssistantSendPlaybackQueueToDestination(
      facilitiesInForce(), withoutContext,
      QDAssistantRemoteControlDestination::systemMediaApplicationDestination(facilitiesInForce()),
      [&](SendError e, int64_t code, const ReturnStatuses& s) {
        // The braces build a complete new outcome, reading the old call count before the
        // assignment replaces it.
        outcome = {e, code, s, outcome.calls + 1};
      });
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.code, 0);
  const auto sent = remote.sentCommands().back();
  EXPECT_EQ(sent.command, 122u);
  EXPECT_EQ(sent.path.origin->uniqueIdentifier(), 11u);
  // Without a context the option is left out altogether, not sent empty.
  EXPECT_EQ(option(sent.options, "ContextID"), nullptr);
  const Value* data = option(sent.options, "SystemAppPlaybackQueueData");
  ASSERT_NE(data, nullptr);
  // The queue travels as serialized data inside the options, so it's decoded again before its type
  // is compared.
  auto record = platform::mediaremote::SystemAppPlaybackQueue::fromExternalRepresentation(*data->asData());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->queueType(), 2);
  EXPECT_TRUE(logs.contains("Group leader endpoint is:"));

  // Without a leader the queue goes to the local player, and the context now appears among the
  // options. Passing nullptr shows that a completion is optional here.
  remote.setGroupLeaderOfLocalDevice(std::nullopt, nullptr);
  Queue withContext(std::string("ctx"));
  QDAssistantSendPlaybackQueueToDestination(
      facilitiesInForce(), withContext,
      QDAssistantRemoteControlDestination::systemMediaApplicationDestination(facilitiesInForce()), nullptr);
  EXPECT_EQ(*option(remote.sentCommands().back().options, "ContextID"), Value("ctx"));
  EXPECT_EQ(remote.sentCommands().back().via, "player");
}

TEST_F(AssistantSendingTest, DryRunFailsOnlyForTheCompanion) {
  // A dry run sends nothing, so only the destination decides the reply: the local origin and a
  // default-constructed destination succeed, while the phone's origin fails with a code saying
  // that playback belongs to the companion.
  auto local = std::make_shared<QDAssistantRemoteControlDestination>("a", std::nullopt, remote.localOrigin());
  EXPECT_EQ(QDAssistantCreateSuccessfulDryRunResponse(local).className(), "CommandSucceeded");
  EXPECT_EQ(QDAssistantCreateSuccessfulDryRunResponse(std::make_shared<QDAssistantRemoteControlDestination>()).className(),
            "CommandSucceeded");
  auto phone = std::make_shared<QDAssistantRemoteControlDestination>("a", std::nullopt, phoneOrigin());
  auto reply = QDAssistantCreateSuccessfulDryRunResponse(phone);
  EXPECT_EQ(reply.className(), "CommandFailed");
  EXPECT_EQ(*reply.property("errorCode"), Value(platform::assistanthost::ErrorCode::kPlaybackDestinedForCompanion));
}
