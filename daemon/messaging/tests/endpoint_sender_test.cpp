/*
 * Each request type in the table is sent twice, first from an unknown sender and then from the
 * paired phone. A case supplies the service, the message type and a function that builds a valid
 * payload. The first send must leave the shared fake daemon untouched, and the second must reach
 * it exactly once. The second half proves the payload was good, so the sender alone explains the
 * earlier silence.
 */
#include "daemon/records/VKPBAddTermsEventRequest.h"
#include "daemon/records/VKPBDeviceWillUnpairRequest.h"
#include "daemon/records/VKPBMigrationRequest.h"
#include "daemon/records/VKPBMigrationSetKeyRequest.h"
#include "daemon/records/VKPBPairingModeRequest.h"
#include "daemon/records/VKPBPingRequest.h"
#include "daemon/records/VKPBWatchMigrationCompletionRequest.h"
#include <ostream>

#include "daemon/messaging/tests/endpoint_fixture.h"

namespace endpoint_testing {
namespace {

struct SenderCase {
  const char* name;
  const char* service;
  uint16_t type;
  // A function and not the bytes, so the record is built when the test runs and not while the
  // table is registered during static initialization.
  platform::Data (*payload)();
};

// Test names and logs show the case's name, not its bytes.
void PrintTo(const SenderCase& c, std::ostream* os) { *os << c.name; }

platform::Data willUnpair() {
  VKPBDeviceWillUnpairRequest r;
  r.setAdvertisedName(std::string("Watch"));
  r.setShouldObliterate(true);
  return r.data();
}
platform::Data pairingMode() {
  VKPBPairingModeRequest r;
  r.setPairingMode(3);
  return r.data();
}
platform::Data ping() {
  VKPBPingRequest r;
  r.setPingType(1);
  r.setTimeout(10);
  return r.data();
}
platform::Data migrationCompletion() {
  VKPBWatchMigrationCompletionRequest r;
  r.setStatus(0);
  return r.data();
}
// Uses the endpoint's own packing function, so the payload has the form that the class C endpoint
// itself produces.
platform::Data propertyChanges() {
  return VKRemoteObjectClassC::packProperties_thisIsAllOfThem({{platform::Value("name"), platform::Value("x")}}, true)
      ->data();
}
// The property request needs no body; its type alone is enough to reach the delegate.
platform::Data empty() { return {}; }
platform::Data addTerms() {
  VKPBAddTermsEventRequest r;
  auto event = std::make_shared<VKPBTermsEvent>();
  event->setTermsText(std::string("terms text here"));
  r.setEvent(event);
  return r.data();
}
platform::Data setKey() {
  VKPBMigrationSetKeyRequest r;
  r.setKey(platform::Data(32, 7));
  return r.data();
}
platform::Data migration() { return VKPBMigrationRequest().data(); }

// EndpointTest has no parameter of its own, so GetParam comes from the second base.
class UnknownSenderTest : public EndpointTest, public ::testing::WithParamInterface<SenderCase> {};

// The same request from the paired phone is acted on; from a sender the messaging
// service does not know it changes nothing and is answered by nothing.
TEST_P(UnknownSenderTest, IsDroppedWithAnErrorLine) {
  const auto& c = GetParam();
  // All four endpoints are open in each case, so the empty call list also shows that no other
  // endpoint picked up the message.
  openClassD();
  openClassC();
  openClassA();
  openCloud();

  // The unknown sender goes first because the call list is not cleared in between: the single
  // entry at the end must come from the paired phone.
  phoneRequest(c.service, c.type, c.payload(), /*knownSender=*/false);
  EXPECT_TRUE(daemon->calls.empty());
  EXPECT_TRUE(sent(c.service).empty());
  EXPECT_TRUE(logs.contains("dropped because it has an invalid sender"));

  phoneRequest(c.service, c.type, c.payload(), /*knownSender=*/true);
  EXPECT_EQ(daemon->calls.size(), 1u);
}

// A new request type needs one entry here, with a payload that matches its type number. GoogleTest
// requires the names to be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    AllEndpoints, UnknownSenderTest,
    ::testing::Values(SenderCase{"WillUnpair", kVKRemoteObjectClassDServiceName, 1, willUnpair},
                      SenderCase{"PairingMode", kVKRemoteObjectClassDServiceName, 3, pairingMode},
                      SenderCase{"Ping", kVKRemoteObjectClassDServiceName, 5, ping},
                      SenderCase{"MigrationCompletion", kVKRemoteObjectClassDServiceName, 6, migrationCompletion},
                      SenderCase{"PropertyChanges", kVKRemoteObjectClassCServiceName, 2, propertyChanges},
                      SenderCase{"PropertyRequest", kVKRemoteObjectClassCServiceName, 4, empty},
                      SenderCase{"AddTerms", kVKRemoteObjectClassCServiceName, 7, addTerms},
                      SenderCase{"SetKey", kVKRemoteObjectClassAServiceName, 0, setKey},
                      SenderCase{"Migration", kVKRemoteObjectCloudServiceName, 0, migration}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace endpoint_testing
