/*
 * Key transfer and migration messages are followed here through the class A and cloud endpoints,
 * in both directions. For incoming requests, the simulated phone sends a record, the fake daemon
 * stores it with its reply block, and the test calls that block to check the response's options
 * and contents. For outgoing notices, the test calls the endpoint directly and watches both the
 * sent block and what reaches the phone. Holding back delivery makes the replacement of a waiting
 * notice visible.
 */
#include "daemon/records/VKPBMigratedAwayRequest.h"
#include "daemon/records/VKPBMigrationRequest.h"
#include "daemon/records/VKPBMigrationResponse.h"
#include "daemon/records/VKPBMigrationSetKeyRequest.h"
#include "daemon/records/VKPBMigrationSetKeyResponse.h"
#include "daemon/messaging/tests/endpoint_fixture.h"

namespace endpoint_testing {
namespace {

using platform::ErrorRef;

class MigrationEndpointTest : public EndpointTest {};

TEST_F(MigrationEndpointTest, SetKeyReachesTheDelegateWithItsSenderAndTheReplyGoesBack) {
  openClassA();
  VKPBMigrationSetKeyRequest request;
  request.setKey(platform::Data{1, 2, 3, 4});
  request.setRevision(7);
  // Only this identifier is kept, because only the first request is answered further down.
  const auto requestID = phoneRequest(kVKRemoteObjectClassAServiceName, 0, request.data());
  // No revision: revision 0.
  request.setHasRevision(false);
  // The record still had revision 7 set, but with the flag cleared the delegate gets 0 and not the
  // earlier value.
  phoneRequest(kVKRemoteObjectClassAServiceName, 0, request.data());

  // An assertion that stops the test, since the lines after it index both entries.
  ASSERT_EQ(daemon->setKeyCalls.size(), 2u);
  EXPECT_EQ(daemon->setKeyCalls[0].key, (platform::Data{1, 2, 3, 4}));
  EXPECT_EQ(daemon->setKeyCalls[0].revision, 7);
  EXPECT_EQ(daemon->setKeyCalls[0].sender, phoneUUID);
  EXPECT_EQ(daemon->setKeyCalls[1].revision, 0);

  // Answers the first of the two requests, so exactly one response is expected; the second request
  // stays unanswered.
  daemon->setKeyCalls[0].reply(3);
  env.runUntilIdle();
  auto messages = sent(kVKRemoteObjectClassAServiceName);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].isResponse);
  EXPECT_EQ(messages[0].type, 0);
  EXPECT_EQ(messages[0].priority, 300);
  EXPECT_EQ(messages[0].options.timeout, 10.0);
  EXPECT_EQ(messages[0].options.queueOneIdentifier, "migrationSetKeyResponse");
  // Ties the response to the request it answers, so the phone can match the two.
  EXPECT_EQ(messages[0].options.peerResponseIdentifier, requestID);
  auto response = VKPBMigrationSetKeyResponse::initWithData(messages[0].data);
  ASSERT_NE(response, nullptr);
  EXPECT_TRUE(response->hasErrorCode());
  EXPECT_EQ(response->errorCode(), 3);
  EXPECT_TRUE(logs.contains("Sent MXR response migration set key response"));
}

TEST_F(MigrationEndpointTest, MigrationRequestAndItsReply) {
  openCloud();
  VKPBMigrationRequest cancel;
  cancel.setShouldCancel(true);
  phoneRequest(kVKRemoteObjectCloudServiceName, 0, cancel.data());
  phoneRequest(kVKRemoteObjectCloudServiceName, 0, VKPBMigrationRequest().data());
  phoneRequest(kVKRemoteObjectCloudServiceName, 0, platform::Data{0xFF});  // unparsable: start
  // The empty record and the unparsable byte both arrive as false. A request that cannot be parsed
  // is therefore still passed on, and never as a cancel.
  EXPECT_EQ(daemon->migrationRequests, (std::vector<bool>{true, false, false}));

  // A negative code shows that the sign survives encoding and parsing.
  daemon->migrationReplies[0](-4);
  env.runUntilIdle();
  auto messages = sent(kVKRemoteObjectCloudServiceName);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].isResponse);
  EXPECT_EQ(messages[0].options.timeout, 3600.0);
  EXPECT_EQ(messages[0].options.queueOneIdentifier, "migrationResponse");
  EXPECT_EQ(messages[0].priority, 300);
  auto response = VKPBMigrationResponse::initWithData(messages[0].data);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->errorCode(), -4);
}

TEST_F(MigrationEndpointTest, MigratedAwayRequestsToTheWatchCallNoDelegate) {
  openCloud();
  VKPBMigratedAwayRequest request;
  request.setAdvertisedName(std::string("Watch"));
  // Taken once the endpoint is open, so only the message sent next can account for the increase of
  // one.
  const int unhandledBefore = phone->unhandledCount();
  phoneRequest(kVKRemoteObjectCloudServiceName, 1, request.data());
  EXPECT_TRUE(daemon->calls.empty());
  EXPECT_EQ(phone->unhandledCount(), unhandledBefore + 1);
}

TEST_F(MigrationEndpointTest, SecondMovedAwayNoticeForOneNameReplacesTheFirst) {
  auto endpoint = openCloud();
  // Keeps the first notice waiting. With delivery on, running the environment would send it before
  // the second notice could replace it.
  phone->setAutoDeliver(false);
  std::vector<std::pair<int, ErrorRef>> results;
  // Makes a sent block tagged with its caller's number, so the test can tell whose block ran. The
  // number is copied because the parameter is gone by the time the block is called.
  auto block = [&results](int caller) {
    return [&results, caller](const ErrorRef& error) { results.emplace_back(caller, error); };
  };
  endpoint->sendMigratedAwayToDestination_advertisedName_withSentBlock("phone-unique-id", "Watch A1", block(1));
  env.runUntilIdle();
  endpoint->sendMigratedAwayToDestination_advertisedName_withSentBlock("phone-unique-id", "Watch A1", block(2));
  env.runUntilIdle();
  // The replaced notice reports its error at once, while the second has no result yet because
  // delivery is still held back.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].first, 1);
  ASSERT_NE(results[0].second, nullptr);
  EXPECT_TRUE(results[0].second->is(platform::mxr::kErrorDomain, platform::mxr::ErrorCode::kReplacedByNewerMessage));

  // Delivery is switched on before the waiting notice is released; block 2 then reports a null
  // error, which means success.
  phone->setAutoDeliver(true);
  phone->deliverPending();
  env.runUntilIdle();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].first, 2);
  EXPECT_EQ(results[1].second, nullptr);

  auto messages = sent(kVKRemoteObjectCloudServiceName);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].type, 1);
  EXPECT_FALSE(messages[0].isResponse);
  EXPECT_EQ(messages[0].options.timeout, 60.0);
  // The advertised name is part of the identifier, so two notices for "Watch A1" share one and the
  // newer takes the older's place.
  EXPECT_EQ(messages[0].options.queueOneIdentifier, "migratedAway.Watch A1");
  // The caller passed the phone's unique ID, yet the message is addressed by device UUID, so the
  // endpoint looked the phone up.
  EXPECT_EQ(messages[0].destinations, std::set<std::string>{"device:" + phoneUUID.string()});
  auto request = VKPBMigratedAwayRequest::initWithData(messages[0].data);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->advertisedName(), "Watch A1");
  // Logged for both outcomes: once for the replaced notice and once for the delivered one, despite
  // the wording.
  EXPECT_EQ(logs.count("Cloud migrated away notification sent with error"), 2u);
}

TEST_F(MigrationEndpointTest, MovedAwayNoticeToAnUnknownDestinationFails) {
  auto endpoint = openCloud();
  std::vector<ErrorRef> results;
  // The block must still run, once and with an error, so that a caller is not left waiting.
  endpoint->sendMigratedAwayToDestination_advertisedName_withSentBlock(
      "someone-else", "Watch", [&results](const ErrorRef& error) { results.push_back(error); });
  env.runUntilIdle();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0], nullptr);
  EXPECT_TRUE(sent(kVKRemoteObjectCloudServiceName).empty());
}

TEST_F(MigrationEndpointTest, MigrationRequestsAreNeverSent) {
  auto endpoint = openCloud();
  bool called = false;
  // Both blocks set the same flag, so a call to either would fail the test. Callers cannot count
  // on a completion here.
  endpoint->sendMigrationRequestToDestinations_shouldCancel_withSentBlock_withResponseBlock(
      {"phone-unique-id"}, false, [&](const ErrorRef&) { called = true; }, [&](int32_t) { called = true; });
  env.runUntilIdle();
  EXPECT_FALSE(called);
  EXPECT_TRUE(sent(kVKRemoteObjectCloudServiceName).empty());
}

}  // namespace
}  // namespace endpoint_testing
