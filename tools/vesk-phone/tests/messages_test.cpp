// The phone's message kinds: JSON bodies into the kinds' records and back, and bodies that
// do not fit refused in words that name the field.

#include "tools/vesk-phone/messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "daemon/messaging/VKRemoteObjectClassD.h"
#include "daemon/records/VKPBAddTermsEventRequest.h"
#include "daemon/records/VKPBDeviceWillUnpairRequest.h"
#include "daemon/records/VKPBPairingModeRequest.h"
#include "daemon/records/VKPBPingRequest.h"

namespace {

using nlohmann::json;
using platform::Data;
using vesk_phone::messageKind;

// Encodes a body that is expected to fit. The ASSERT macros need a void function, so this one uses
// EXPECT and returns empty data on failure, which leaves the calling test to go on to its own
// checks.
Data encoded(const char* kind, const json& body, bool isResponse = false) {
  const auto* found = messageKind(kind);
  EXPECT_NE(found, nullptr) << kind;
  if (!found) return {};
  std::string problem;
  auto data = (isResponse ? found->response : found->request).encode(body, &problem);
  EXPECT_TRUE(data.has_value()) << problem;
  return data.value_or(Data{});
}

// Parses the encoded bytes with the record classes themselves, so the encoder is checked against
// the real reader and not against its own decoder.
TEST(MessageKindsTest, BodiesBecomeTheKindsRecordsWithOnlyTheFieldsGiven) {
  auto mode = VKPBPairingModeRequest::initWithData(encoded("pairing-mode", {{"pairingMode", 4}}));
  ASSERT_NE(mode, nullptr);
  EXPECT_EQ(mode->pairingMode(), 4);
  // The fields left out of the body must be absent, not present with a value of 0.
  EXPECT_FALSE(mode->hasPhonePairingProtocolVersionMax());
  EXPECT_FALSE(mode->hasWatchPairingProtocolVersion());

  // The negative code exercises the signed integer path, and the flag is checked both for presence
  // and for value.
  auto unpair = VKPBDeviceWillUnpairRequest::initWithData(
      encoded("will-unpair", {{"advertisedName", "W"}, {"shouldObliterate", true}, {"pairingFailureCode", -15}}));
  ASSERT_NE(unpair, nullptr);
  EXPECT_EQ(unpair->advertisedName(), "W");
  EXPECT_TRUE(unpair->hasShouldObliterate() && unpair->shouldObliterate());
  EXPECT_EQ(unpair->pairingFailureCode(), -15);
  EXPECT_FALSE(unpair->hasShouldBrick());
  EXPECT_FALSE(unpair->hasAbortReason());

  // The payload mixes letter cases on purpose: "00fF" has to give the two bytes 0x00 and 0xFF.
  auto ping = VKPBPingRequest::initWithData(encoded("ping", {{"pingType", 2}, {"timeout", 1.5}, {"payload", "00fF"}}));
  ASSERT_NE(ping, nullptr);
  EXPECT_EQ(ping->pingType(), 2);
  EXPECT_DOUBLE_EQ(ping->timeout(), 1.5);
  EXPECT_EQ(ping->payload(), (Data{0x00, 0xFF}));

  // The event is an embedded record, so this covers the nested writer in writeField.
  auto terms = VKPBAddTermsEventRequest::initWithData(
      encoded("add-terms", {{"event", {{"termsText", "T"}, {"eventType", 3}}}}));
  ASSERT_NE(terms, nullptr);
  ASSERT_NE(terms->event(), nullptr);
  EXPECT_EQ(terms->event()->termsText(), "T");
  EXPECT_EQ(terms->event()->eventType(), 3);
}

// Encodes each body, decodes the bytes and expects equal JSON, for plain records and for both
// forms of property record.
TEST(MessageKindsTest, RecordsComeBackAsTheJSONTheyWereMadeFrom) {
  struct Case {
    const char* kind;
    bool isResponse;
    json body;
  };
  // The false values matter: shouldBrick must come back as present and false, and thisIsAllOfThem
  // would turn into true if the encoder fell back to its default. The property-request response
  // has no such flag, so its JSON must come back without one.
  const std::vector<Case> cases = {
      {"pairing-mode", false, {{"pairingMode", 3}, {"watchPairingProtocolVersion", 7}}},
      {"will-unpair", false, {{"advertisedName", "W"}, {"shouldBrick", false}}},
      // Properties travel by the property codec: one object of names and values.
      {"properties", false,
       {{"thisIsAllOfThem", false},
        {"properties", {{"VKDevicePropertyName", "Phone"}, {"count", 7}, {"list", {1, "a"}}, {"nested", {{"b", true}}}}}}},
      {"property-request", true, {{"properties", {{"VKDevicePropertyName", "Phone"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.body.dump());
    const auto* kind = messageKind(c.kind);
    ASSERT_NE(kind, nullptr);
    const auto& codec = c.isResponse ? kind->response : kind->request;
    // JSON numbers compare by value, so 7 still matches if it comes back signed where it was
    // unsigned, or the other way round.
    EXPECT_EQ(codec.decode(encoded(c.kind, c.body, c.isResponse)), c.body);
  }
  // Decoding reports bad bytes as null JSON; it neither throws nor returns an empty object.
  EXPECT_TRUE(messageKind("ping")->request.decode(Data{0xFF, 0xFF}).is_null()) << "bytes that do not parse";
}

// Each body breaks one rule, and the wording is checked because it is what the user sees on
// standard error.
TEST(MessageKindsTest, BodiesThatDoNotFitAreRefusedNamingTheField) {
  struct Case {
    const char* kind;
    json body;
    std::string words;
  };
  // 4294967296 is 2^32, a whole number that passes the type check and fails only the 32-bit range.
  // Of the two bad payloads, "0" fails for its odd length and "zz" for its characters. The event
  // cases check that the path appears in the message: "event" for the object itself,
  // "event.eventType" for a field inside it.
  const std::vector<Case> cases = {
      {"pairing-mode", {{"pairingMode", "4"}}, "pairingMode must be a whole number"},
      {"pairing-mode", {{"pairingMode", 4294967296LL}}, "pairingMode must be a 32-bit whole number"},
      {"pairing-mode", {{"pairingMode", 4.5}}, "pairingMode must be a whole number"},
      {"pairing-mode", {{"mode", 4}}, "VKPBPairingModeRequest has no field mode"},
      {"pairing-mode", json::array({4}), "the body must be an object"},
      {"will-unpair", {{"shouldObliterate", 1}}, "shouldObliterate must be true or false"},
      {"will-unpair", {{"advertisedName", 5}}, "advertisedName must be a string"},
      {"ping", {{"payload", "0"}}, "payload must be hexadecimal bytes"},
      {"ping", {{"payload", "zz"}}, "payload must be hexadecimal bytes"},
      {"ping", {{"timeout", "soon"}}, "timeout must be a number"},
      {"add-terms", {{"event", 3}}, "event must be an object"},
      {"add-terms", {{"event", {{"bogus", 1}}}}, "has no field event.bogus"},
      {"add-terms", {{"event", {{"eventType", "x"}}}}, "event.eventType must be a whole number"},
      {"properties", {{"properties", json::array({1})}}, "properties must be an object"},
      {"properties", {{"thisIsAllOfThem", 1}}, "thisIsAllOfThem must be true or false"},
      {"properties", {{"others", 1}}, "has no field others"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.body.dump());
    std::string problem;
    EXPECT_FALSE(messageKind(c.kind)->request.encode(c.body, &problem).has_value());
    // Looks for part of the message, so a case may leave out the record's class name in front of
    // "has no field".
    EXPECT_NE(problem.find(c.words), std::string::npos) << problem;
  }
}

// Both lookups have to return the same table entry, so the pointers themselves are compared. An
// unknown name and an unknown type on a known service both give nullptr.
TEST(MessageKindsTest, KindsAreFoundByNameAndByServiceAndType) {
  const auto* ping = messageKind(kVKRemoteObjectClassDServiceName, 5);
  ASSERT_NE(ping, nullptr);
  EXPECT_STREQ(ping->name, "ping");
  EXPECT_EQ(messageKind("ping"), ping);
  EXPECT_EQ(messageKind("no-such-kind"), nullptr);
  EXPECT_EQ(messageKind(kVKRemoteObjectClassDServiceName, 99), nullptr);
  EXPECT_NE(messageKind("will-unpair")->response.recordName, nullptr);
  EXPECT_EQ(messageKind("migration-completion")->response.recordName, nullptr) << "a kind without an answer";
}

}  // namespace
