/*
 * Exercises the class C endpoint between a simulated phone and a recording delegate, for property
 * changes (type 2), property requests (type 4) and terms events (types 7 and 8), each in both
 * directions. Sending tests call the endpoint, run the environment until idle and read what was
 * sent; receiving tests feed in bytes with phoneRequest and read what the delegate recorded. An
 * answer travels under the type of its request and names that request's identifier. Blocks are
 * counted as well as inspected, since a reply, a failed send and a timeout must not each end the
 * same request.
 */
#include "daemon/records/VKPBAddTermsEventRequest.h"
#include "daemon/records/VKPBAddTermsEventResponse.h"
#include "daemon/records/VKPBCheckTermsEventRequest.h"
#include "daemon/records/VKPBCheckTermsEventResponse.h"
#include "daemon/records/VKPBPropertiesChanged.h"
#include "daemon/records/VKPBPropertyRequest.h"
#include "daemon/records/VKPBPropertyResponse.h"
#include "daemon/messaging/tests/endpoint_fixture.h"

namespace endpoint_testing {
namespace {

using platform::Error;
using platform::ErrorRef;
using platform::Value;

constexpr const char* kService = kVKRemoteObjectClassCServiceName;

class ClassCTest : public EndpointTest {};

// The values show up lost types: 200 does not fit a signed byte, 2^63 + 7 does not fit a signed
// 64-bit integer, and the nested dictionary has a number as its key.
Value::Dictionary sampleProperties() {
  return {
      {Value("name"), Value("Watch")},
      {Value("small"), Value(uint8_t{200})},
      {Value("big"), Value(uint64_t{(1ull << 63) + 7})},
      {Value("nested"), Value(Value::Dictionary{{Value(int32_t{1}), Value(Value::Array{Value("a"), Value(2.5)})}})},
  };
}

// A string inside `levels` arrays: the string sits `levels` deep.
std::shared_ptr<VKPBPropertyValue> nestedValue(int levels) {
  auto value = std::make_shared<VKPBPropertyValue>();
  value->setStringValue(std::string("bottom"));
  // Each pass wraps the value once more, so two levels give an array holding an array holding the
  // string. Working on records directly allows depths that the codec would not pack.
  for (int i = 0; i < levels; ++i) {
    auto outer = std::make_shared<VKPBPropertyValue>();
    outer->addArrayValues(value);
    value = outer;
  }
  return value;
}

// --- property changes, watch to phone ---

TEST_F(ClassCTest, PropertyChangesSendOnlyWhatThereIsToSend) {
  auto endpoint = openClassC();
  // The last column separates success from sending: an empty partial set has nothing to tell the
  // phone, so no message goes out, yet the caller is still told that all went well.
  struct Case {
    const char* name;
    Value::Dictionary properties;
    bool all;
    bool sends;
  } cases[] = {
      {"empty partial", {}, false, false},
      {"empty complete", {}, true, true},
      {"partial", sampleProperties(), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Messages pile up over the rows, so each row compares with the count taken before it.
    const size_t before = sent(kService).size();
    std::vector<bool> results;
    endpoint->sendPropertyChanges_isAllProperties_toMXRBTUUID_withSentBlock(
        c.properties, c.all, phoneUUID, [&results](bool ok) { results.push_back(ok); });
    env.runUntilIdle();
    // The block runs once in each row, also where nothing was sent, so a caller can wait for it in
    // either case.
    EXPECT_EQ(results, std::vector<bool>{true});
    auto messages = sent(kService);
    ASSERT_EQ(messages.size(), before + (c.sends ? 1 : 0));
    if (!c.sends) continue;
    const auto& m = messages.back();
    EXPECT_EQ(m.type, 2);
    EXPECT_FALSE(m.isResponse);
    EXPECT_EQ(m.priority, 300);
    EXPECT_EQ(m.options.timeout, platform::mxr::kMaximumMessageTimeout);
    auto record = VKPBPropertiesChanged::initWithData(m.data);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->thisIsAllOfThem(), c.all);
    EXPECT_EQ(record->propertiesCount(), c.properties.size());
    EXPECT_TRUE(record->hasBornOn());
  }
}

TEST_F(ClassCTest, FailedPropertySendReportsNo) {
  auto endpoint = openClassC();
  std::vector<bool> results;
  // The failure is set up for the next send and so must come before the call it is meant for.
  phone->failNextSend(kService, Error::make("test", 1));
  endpoint->sendPropertyChanges_isAllProperties_toMXRBTUUID_withSentBlock(
      sampleProperties(), true, phoneUUID, [&results](bool ok) { results.push_back(ok); });
  env.runUntilIdle();
  EXPECT_EQ(results, std::vector<bool>{false});
}

TEST_F(ClassCTest, PropertySetRoundTripsWatchToPhoneAndBack) {
  auto endpoint = openClassC();
  // The sent block is optional; this call passes none.
  endpoint->sendPropertyChanges_isAllProperties_toMXRBTUUID_withSentBlock(sampleProperties(), true, phoneUUID,
                                                                         nullptr);
  env.runUntilIdle();
  auto messages = sent(kService);
  ASSERT_EQ(messages.size(), 1u);

  // The phone sends the very record back.
  phoneRequest(kService, 2, messages[0].data);
  ASSERT_EQ(daemon->propertyChanges.size(), 1u);
  const auto& call = daemon->propertyChanges[0];
  EXPECT_EQ(call.properties, sampleProperties());
  // Checked on its own, so that 200 arriving in a wider type would be noticed even if the
  // dictionaries compared equal.
  EXPECT_EQ(call.properties.at(Value("small")).type(), Value(uint8_t{0}).type());
  EXPECT_TRUE(call.isAll);
  EXPECT_EQ(call.sender, phoneUUID);
}

// --- property changes, phone to watch ---

TEST_F(ClassCTest, ReceivedPropertyChangesThatCannotBeUsedArriveEmpty) {
  openClassC();
  struct Case {
    const char* name;
    platform::Data bytes;
    bool accepted;
    bool isAll;  // what was refused or unreadable cannot claim to be the complete set
  };
  auto withValue = [](std::shared_ptr<VKPBPropertyValue> value) {
    VKPBPropertiesChanged record;
    // Each record claims to be the complete set. Where the delegate is then told otherwise, the
    // claim was withdrawn on purpose and was not just missing.
    record.setThisIsAllOfThem(true);
    auto property = std::make_shared<VKPBProperty>();
    property->setName(std::string("p"));
    property->setValue(std::move(value));
    record.addProperties(property);
    return record.data();
  };
  // The second row is valid: a property without a value leaves the dictionary empty, and the claim
  // of completeness stands. The depth rows differ by one level, since kMaxValueDepth - 1 arrays
  // plus the string just fit and one more array does not. One value that is too deep empties the
  // whole set.
  const Case cases[] = {
      {"unparsable", platform::Data{0x12, 0x05, 0x01}, false, false},
      {"property without value", withValue(nullptr), false, true},
      {"nested to the codec's bound", withValue(nestedValue(VKRemoteObjectClassCPropertyCodec::kMaxValueDepth - 1)),
       true, true},
      {"nested past the codec's bound", withValue(nestedValue(VKRemoteObjectClassCPropertyCodec::kMaxValueDepth)),
       false, false},
      {"nested past the reader's bound", withValue(nestedValue(150)), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon->propertyChanges.clear();
    phoneRequest(kService, 2, c.bytes);
    // Refused input still reaches the delegate once, as an empty set. Were it also marked
    // complete, it would read as if the phone had no properties left.
    ASSERT_EQ(daemon->propertyChanges.size(), 1u);
    const auto& call = daemon->propertyChanges[0];
    EXPECT_EQ(call.properties.empty(), !c.accepted);
    EXPECT_EQ(call.isAll, c.isAll);
  }
  EXPECT_TRUE(logs.contains("nested deeper than 64, refused"));
}

TEST_F(ClassCTest, PropertyChangesWaitWhileDisconnected) {
  auto endpoint = openClassC();
  endpoint->setDisconnected(true);
  // Lets the change of state take hold before the request arrives.
  env.runUntilIdle();
  auto record = VKRemoteObjectClassC::packProperties_thisIsAllOfThem(sampleProperties(), false);
  phoneRequest(kService, 2, record->data());
  // The request is held back, not lost: it is delivered once after reconnecting, without the phone
  // sending it again.
  EXPECT_TRUE(daemon->propertyChanges.empty());
  endpoint->setDisconnected(false);
  env.runUntilIdle();
  EXPECT_EQ(daemon->propertyChanges.size(), 1u);
}

// --- property requests ---

struct PropertiesOutcome {
  // The count is needed because the properties are empty both before the block has run and after
  // it has run with no answer.
  int calls = 0;
  std::optional<Value::Dictionary> properties;
};

VKRemoteObjectClassC::PropertiesBlock recorder(const std::shared_ptr<PropertiesOutcome>& o) {
  // The block holds the outcome by shared pointer, so a late call still has somewhere to write.
  return [o](const std::optional<Value::Dictionary>& properties) {
    ++o->calls;
    o->properties = properties;
  };
}

TEST_F(ClassCTest, PropertyRequestGetsThePhonesAnswer) {
  auto endpoint = openClassC();
  phone->onRequest(kService, 4, [](platform::mxr::sim::Phone& p, const platform::mxr::sim::SentMessage& m) {
    VKPBPropertyResponse response;
    // The response carries just the list of properties, so it is taken out of a packed set and the
    // set's flag and date stay behind.
    response.setProperties(VKRemoteObjectClassC::packProperties_thisIsAllOfThem(sampleProperties(), true)->properties());
    // The answer must name the identifier of the request, as that is how the endpoint finds the
    // waiting block.
    p.sendResponse(kService, 4, response.data(), m.identifier);
  });
  auto outcome = std::make_shared<PropertiesOutcome>();
  endpoint->sendPropertyRequestWithTimeout_toMXRBTUUID_withResponseBlock(15.0, phoneUUID, recorder(outcome));
  env.runUntilIdle();

  ASSERT_EQ(outcome->calls, 1);
  EXPECT_EQ(outcome->properties, sampleProperties());
  auto messages = sent(kService);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].type, 4);
  // The request has nothing to say beyond its type, so it travels with no bytes at all.
  EXPECT_TRUE(messages[0].data.empty());
  EXPECT_EQ(messages[0].options.timeout, 15.0);
}

TEST_F(ClassCTest, PropertyRequestWithoutAnswerEndsOnceWithNone) {
  auto endpoint = openClassC();
  auto silent = std::make_shared<PropertiesOutcome>();
  auto failed = std::make_shared<PropertiesOutcome>();
  endpoint->sendPropertyRequestWithTimeout_toMXRBTUUID_withResponseBlock(15.0, phoneUUID, recorder(silent));
  env.runUntilIdle();
  // Set up after the first request has gone out, so that just the second one fails. The first is
  // still waiting and must not be ended by that failure.
  phone->failNextSend(kService, Error::make("test", 1));
  endpoint->sendPropertyRequestWithTimeout_toMXRBTUUID_withResponseBlock(15.0, phoneUUID, recorder(failed));
  env.runUntilIdle();
  EXPECT_EQ(failed->calls, 1);
  EXPECT_EQ(failed->properties, std::nullopt);

  // With a timeout of 15 s nothing may happen at 14 s, and the wait must be over at 16 s.
  env.advance(14);
  EXPECT_EQ(silent->calls, 0);
  env.advance(2);
  EXPECT_EQ(silent->calls, 1);
  EXPECT_EQ(silent->properties, std::nullopt);
  // Long after both ends, neither block may have run again. This would catch a timer that was left
  // running after the failed send.
  env.advance(100);
  EXPECT_EQ(silent->calls, 1);
  EXPECT_EQ(failed->calls, 1);
}

TEST_F(ClassCTest, PhonesPropertyRequestIsAnsweredWithTheCompleteSet) {
  auto endpoint = openClassC();
  const auto requestID = phoneRequest(kService, 4, VKPBPropertyRequest().data());
  ASSERT_EQ(daemon->propertyRequests.size(), 1u);

  std::vector<bool> results;
  endpoint->sendPropertyResponseWithTimeout_withProperties_withRequestIdentifier_withSentBlock(
      std::nullopt, sampleProperties(), daemon->propertyRequests[0], [&results](bool ok) { results.push_back(ok); });
  env.runUntilIdle();
  EXPECT_EQ(results, std::vector<bool>{true});
  auto messages = sent(kService);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].isResponse);
  EXPECT_EQ(messages[0].type, 4);
  // The phone matches the answer to its question by this identifier.
  EXPECT_EQ(messages[0].options.peerResponseIdentifier, requestID);
  auto response = VKPBPropertyResponse::initWithData(messages[0].data);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(VKRemoteObjectClassC::_unpackProperties(response->properties()), sampleProperties());
}

// --- terms events, watch to phone ---

std::shared_ptr<VKPBTermsEvent> termsRecord() {
  auto event = std::make_shared<VKPBTermsEvent>();
  event->setTermsText(std::string("The terms and conditions"));
  event->setEventType(4);
  return event;
}

// Serves both kinds of terms request. The add block has no acknowledgement to report, so that
// field keeps its initial false there.
struct TermsOutcome {
  int calls = 0;
  bool acknowledged = false;
  ErrorRef error;
};

TEST_F(ClassCTest, TermsRequestsWithoutAnswerEndOnceWithTheNoResponseError) {
  auto endpoint = openClassC();
  auto add = std::make_shared<TermsOutcome>();
  auto check = std::make_shared<TermsOutcome>();
  endpoint->addTermsEvent_toMXRBTUUID_withResponseBlock(termsRecord(), phoneUUID, [add](const ErrorRef& e) {
    ++add->calls;
    add->error = e;
  });
  endpoint->checkTermsEvent_toMXRBTUUID_withResponseBlock(termsRecord(), phoneUUID, [check](bool ack, const ErrorRef& e) {
    ++check->calls;
    check->acknowledged = ack;
    check->error = e;
  });
  env.runUntilIdle();
  auto messages = sent(kService);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].type, 7);
  EXPECT_EQ(messages[1].type, 8);
  // This is the time allowed for delivering the message. The wait for the phone's answer is a
  // separate and longer one, measured below.
  EXPECT_EQ(messages[0].options.timeout, 10.0);

  // Nothing may have ended at 29 s, well past the 10 s of the message itself, and both requests
  // must have ended by 31 s.
  env.advance(29);
  EXPECT_EQ(add->calls + check->calls, 0);
  env.advance(2);
  for (const auto& outcome : {add, check}) {
    EXPECT_EQ(outcome->calls, 1);
    // This says something only for the check request; for the add request the field was never
    // written.
    EXPECT_FALSE(outcome->acknowledged);
    ASSERT_NE(outcome->error, nullptr);
    EXPECT_TRUE(outcome->error->is("com.orvix.veskregistry.remoteobject", 0));
  }
}

TEST_F(ClassCTest, FailedTermsSendsReachEachCallerOnce) {
  auto endpoint = openClassC();
  auto add = std::make_shared<TermsOutcome>();
  auto check = std::make_shared<TermsOutcome>();
  const auto failure = Error::make("com.orvix.test", 9);
  phone->failNextSend(kService, failure);
  endpoint->addTermsEvent_toMXRBTUUID_withResponseBlock(termsRecord(), phoneUUID, [add](const ErrorRef& e) {
    ++add->calls;
    add->error = e;
  });
  env.runUntilIdle();
  // The first send was made to fail and this one is refused, so both ways in which a send can go
  // wrong lead to the caller.
  phone->refuseNextSend(kService, failure);
  endpoint->checkTermsEvent_toMXRBTUUID_withResponseBlock(termsRecord(), phoneUUID, [check](bool ack, const ErrorRef& e) {
    ++check->calls;
    check->acknowledged = ack;
    check->error = e;
  });
  env.runUntilIdle();
  // Goes well beyond the wait for an answer, so a timer that survived the failed send would show
  // as a second call.
  env.advance(60);
  for (const auto& outcome : {add, check}) {
    EXPECT_EQ(outcome->calls, 1);
    ASSERT_NE(outcome->error, nullptr);
    // The caller gets the error of the send itself, not the one that stands for a missing answer.
    EXPECT_TRUE(outcome->error->is("com.orvix.test", 9));
  }
}

TEST_F(ClassCTest, TermsAnswersReachTheCaller) {
  auto endpoint = openClassC();
  // In the last row the phone both acknowledges and reports an error, and the error wins. Its code
  // of -5000000000 is too large for 32 bits, so it also shows that the full width is kept.
  struct Case {
    const char* name;
    bool acknowledged;
    std::optional<int64_t> errorCode;
    bool expectAcknowledged;
  } cases[] = {
      {"acknowledged", true, std::nullopt, true},
      {"not acknowledged", false, std::nullopt, false},
      {"acknowledged but failed", true, int64_t{-5000000000}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto add = std::make_shared<TermsOutcome>();
    auto check = std::make_shared<TermsOutcome>();
    endpoint->addTermsEvent_toMXRBTUUID_withResponseBlock(termsRecord(), phoneUUID, [add](const ErrorRef& e) {
      ++add->calls;
      add->error = e;
    });
    endpoint->checkTermsEvent_toMXRBTUUID_withResponseBlock(termsRecord(), phoneUUID,
                                                            [check](bool ack, const ErrorRef& e) {
                                                              ++check->calls;
                                                              check->acknowledged = ack;
                                                              check->error = e;
                                                            });
    env.runUntilIdle();
    auto messages = sent(kService);
    ASSERT_GE(messages.size(), 2u);
    // Stays null in the rows without a code, and the response then carries no error.
    std::shared_ptr<VKPBNSError> error;
    if (c.errorCode) {
      error = std::make_shared<VKPBNSError>();
      error->setCode(*c.errorCode);
      error->setDomain(std::string("com.orvix.phone"));
    }
    VKPBAddTermsEventResponse addResponse;
    addResponse.setError(error);
    VKPBCheckTermsEventResponse checkResponse;
    checkResponse.setAcknowledged(c.acknowledged);
    checkResponse.setError(error);
    // Messages from earlier rows are still in the list. The last two belong to this row, the add
    // request first and the check request after it.
    phone->sendResponse(kService, 7, addResponse.data(), messages[messages.size() - 2].identifier);
    phone->sendResponse(kService, 8, checkResponse.data(), messages.back().identifier);
    env.runUntilIdle();

    EXPECT_EQ(add->calls, 1);
    EXPECT_EQ(check->calls, 1);
    EXPECT_EQ(check->acknowledged, c.expectAcknowledged);
    for (const auto& e : {add->error, check->error}) {
      if (c.errorCode) {
        ASSERT_NE(e, nullptr);
        // The error is rebuilt from the code and domain in the record, so those two are what the
        // caller can rely on.
        EXPECT_TRUE(e->is("com.orvix.phone", *c.errorCode));
        EXPECT_TRUE(e->userInfo().empty());
      } else {
        EXPECT_EQ(e, nullptr);
      }
    }
  }
}

// --- terms events, phone to watch ---

TEST_F(ClassCTest, PhonesTermsRequestsReachTheDelegateAndItsAnswersThePhone) {
  openClassC();
  VKPBAddTermsEventRequest add;
  add.setEvent(termsRecord());
  phoneRequest(kService, 7, add.data());
  VKPBCheckTermsEventRequest check;
  check.setEvent(termsRecord());
  phoneRequest(kService, 8, check.data());
  // Both requests are now with the delegate and unanswered. The replies are given later, in the
  // order in which the messages are read back below.
  ASSERT_EQ(daemon->termsCalls.size(), 2u);
  EXPECT_EQ(daemon->termsCalls[0].event->termsText(), "The terms and conditions");
  EXPECT_EQ(daemon->termsCalls[0].event->eventType(), 4);
  EXPECT_EQ(daemon->termsCalls[0].sender, phoneUUID);

  // A negative code must survive the trip as well, which the check for -1 further down confirms.
  daemon->termsCalls[0].addReply(Error::make("com.orvix.veskregistry.termsacknowledgement", -1));
  daemon->termsCalls[1].checkReply(false, nullptr);
  env.runUntilIdle();

  auto messages = sent(kService);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].type, 7);
  EXPECT_TRUE(messages[0].isResponse);
  // An answer gets 20 s for delivery, twice what the watch gives its own terms requests.
  EXPECT_EQ(messages[0].options.timeout, 20.0);
  auto addResponse = VKPBAddTermsEventResponse::initWithData(messages[0].data);
  ASSERT_NE(addResponse, nullptr);
  ASSERT_TRUE(addResponse->hasError());
  EXPECT_EQ(addResponse->error()->code(), -1);
  EXPECT_EQ(addResponse->error()->domain(), "com.orvix.veskregistry.termsacknowledgement");
  auto checkResponse = VKPBCheckTermsEventResponse::initWithData(messages[1].data);
  ASSERT_NE(checkResponse, nullptr);
  // A refusal is written out as false. If the field were simply absent, the phone could not tell a
  // no from an answer without a verdict.
  EXPECT_TRUE(checkResponse->hasAcknowledged());
  EXPECT_FALSE(checkResponse->acknowledged());
  EXPECT_FALSE(checkResponse->hasError());
  EXPECT_TRUE(logs.contains("Sent MXR response addTermsEvent response: ("));
}

TEST_F(ClassCTest, TermsRequestsWithoutEventAreDroppedUnanswered) {
  openClassC();
  // An empty request and an unreadable one end the same way: without an event there is nothing to
  // show the delegate, and the phone gets no reply. The log line is the one trace they leave.
  phoneRequest(kService, 7, VKPBAddTermsEventRequest().data());
  phoneRequest(kService, 8, platform::Data{0x0A, 0x09});  // truncated event
  EXPECT_TRUE(daemon->termsCalls.empty());
  EXPECT_TRUE(sent(kService).empty());
  EXPECT_TRUE(logs.contains("mxrHandleAddTermsEvent: no terms event in the request, ignored"));
  EXPECT_TRUE(logs.contains("mxrHandleCheckTermsEvent: no terms event in the request, ignored"));
}

}  // namespace
}  // namespace endpoint_testing
