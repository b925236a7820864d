/*
 * Tests drive the daemon's endpoints from both ends here, with a simulated phone on one side and a
 * recording delegate on the other. A request goes out through phoneRequest, crosses the simulated
 * link and reaches a FakeDaemon override, which stores the arguments and any reply block. The test
 * then inspects those records, calls a stored reply, runs the task environment and reads the
 * answer back with sent. All endpoints opened by the helpers share one delegate and one client
 * queue, so records from different services land in the same object. Nothing moves until the
 * environment runs, so read results only after runUntilIdle.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/messaging/VKRemoteObjectClassA.h"
#include "daemon/messaging/VKRemoteObjectClassC.h"
#include "daemon/messaging/VKRemoteObjectClassD.h"
#include "daemon/messaging/VKRemoteObjectCloud.h"
#include "platform/mxr/sim/phone.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"

namespace endpoint_testing {

// Stands in for the daemon: one object behind all four endpoints, as in the daemon,
// recording every call it gets and keeping the reply blocks for the test to call.
class FakeDaemon : public VKRemoteObjectClassDDelegate,
                   public VKRemoteObjectClassCDelegate,
                   public VKRemoteObjectClassADelegate,
                   public VKRemoteObjectCloudDelegate {
 public:
  // Filled by position from a braced list, so the member order must match the push_back in the
  // unpair override. The three neighbouring bools would swap without a compile error.
  struct UnpairCall {
    std::string advertisedName;
    bool shouldObliterate, shouldBrick, shouldPreserveESim;
    std::optional<int32_t> pairingFailureCode;
    std::optional<std::string> abortReason;
    VKRemoteObjectMessageRef request;
    platform::UUID sender;
  };
  struct PropertyChangesCall {
    platform::Value::Dictionary properties;
    bool isAll;
    platform::UUID sender;
  };
  struct SetKeyCall {
    platform::Data key;
    int32_t revision;
    platform::UUID sender;
    SetKeyResponseBlock reply;
  };
  // Shared by the add and check callbacks. Each record has just one reply set and the other null,
  // so a test must call the one that fits the request it sent.
  struct TermsCall {
    std::shared_ptr<VKTermsEvent> event;
    platform::UUID sender;
    AddTermsResponseBlock addReply;
    CheckTermsResponseBlock checkReply;
  };

  // Class D.
  void remoteObject_receivedUnpairRequestWithAdvertisedName_shouldObliterate_shouldBrick_shouldPreserveESim_withPairingFailureCode_withAbortReason_withRequestIdentifier_fromMXRBTUUID(
      const VKRemoteObjectClassDRef&, const std::string& name, bool obliterate, bool brick, bool preserveESim,
      std::optional<int32_t> code, const std::optional<std::string>& reason, const VKRemoteObjectMessageRef& request,
      const platform::UUID& sender) override {
    // The arguments arrive as references, so the record takes copies that a test can still read
    // after the callback has returned.
    unpairCalls.push_back({name, obliterate, brick, preserveESim, code, reason, request, sender});
    calls.push_back("unpair");
  }
  void remoteObject_receivedPairingModeRequest_fromMXRBTUUID(const VKRemoteObjectClassDRef&, uint16_t mode,
                                                             const platform::UUID&) override {
    pairingModes.push_back(mode);
    calls.push_back("pairingMode");
  }
  // Read from the field on each call, so a test can change localWatchVersion to move the upper end
  // of the range. By default the range is 1 to 4.
  int32_t maxPairingCompatibilityVersion() override { return localWatchVersion; }
  int32_t minPairingCompatibilityVersion() override { return 1; }
  // Answers for the ping callback that follows. The Ping case of the sender tests relies on that
  // callback being reached and recorded.
  bool implements_receivedPingRequestOfType() const override { return true; }
  void receivedPingRequestOfType(int32_t type) override {
    pingTypes.push_back(type);
    calls.push_back("ping");
  }
  bool implements_remoteObjectReceivedWatchMigrationCompletion() const override { return true; }
  void remoteObjectReceivedWatchMigrationCompletion(uint32_t status) override {
    migrationCompletions.push_back(status);
    calls.push_back("migrationCompletion");
  }

  // Class C.
  void remoteObject_receivedPropertyChanges_isAllProperties_fromMXRBTUUID(const VKRemoteObjectClassCRef&,
                                                                          const platform::Value::Dictionary& properties,
                                                                          bool isAll,
                                                                          const platform::UUID& sender) override {
    propertyChanges.push_back({properties, isAll, sender});
    calls.push_back("propertyChanges");
  }
  void remoteObject_receivedPropertyRequestWithRequestIdentifier_fromMXRBTUUID(const VKRemoteObjectClassCRef&,
                                                                               const VKRemoteObjectMessageRef& request,
                                                                               const platform::UUID&) override {
    propertyRequests.push_back(request);
    calls.push_back("propertyRequest");
  }
  void remoteObject_receivedAddTermsEvent_fromMXRBTUUID_responseBlock(const VKRemoteObjectClassCRef&,
                                                                      const std::shared_ptr<VKTermsEvent>& event,
                                                                      const platform::UUID& sender,
                                                                      AddTermsResponseBlock reply) override {
    // The null fills the checkReply slot; the check callback does the reverse and leaves addReply
    // null.
    termsCalls.push_back({event, sender, reply, nullptr});
    calls.push_back("addTerms");
  }
  void remoteObject_receivedCheckTermsEvent_fromMXRBTUUID_responseBlock(const VKRemoteObjectClassCRef&,
                                                                        const std::shared_ptr<VKTermsEvent>& event,
                                                                        const platform::UUID& sender,
                                                                        CheckTermsResponseBlock reply) override {
    termsCalls.push_back({event, sender, nullptr, reply});
    calls.push_back("checkTerms");
  }

  // Class A.
  void remoteObject_receivedMigrationSetKeyRequest_withRevision_fromMXRBTUUID_withResponseBlock(
      const VKRemoteObjectClassARef&, const platform::Data& key, int32_t revision, const platform::UUID& sender,
      SetKeyResponseBlock reply) override {
    // The reply is stored and not called, so no response leaves the watch until the test asks for
    // one. That lets a test look at the request first and choose the error code.
    setKeyCalls.push_back({key, revision, sender, reply});
    calls.push_back("setKey");
  }

  // Cloud.
  void remoteObject_receivedMigrationRequestWithShouldCancel_responseBlock(const VKRemoteObjectCloudRef&,
                                                                           bool shouldCancel,
                                                                           MigrationResponseBlock reply) override {
    // Both vectors grow together, so migrationReplies[i] answers the request recorded in
    // migrationRequests[i].
    migrationRequests.push_back(shouldCancel);
    migrationReplies.push_back(reply);
    calls.push_back("migrationRequest");
  }
  void remoteObject_receivedMigratedAwayWithAdvertisedName(const VKRemoteObjectCloudRef&,
                                                          const std::string&) override {
    // Recorded by name so that a test can show this callback was not reached, by finding calls
    // empty.
    calls.push_back("migratedAway");
  }

  // Must stay at or above the fixed minimum of 1 for the reported range to make sense.
  int32_t localWatchVersion = 4;
  // One entry for each recorded callback, in order of arrival across the four endpoints. The
  // version getters and the implements_ queries add nothing, so an empty vector means no request
  // got through, even if an endpoint asked for versions.
  std::vector<std::string> calls;
  std::vector<UnpairCall> unpairCalls;
  std::vector<uint16_t> pairingModes;
  std::vector<int32_t> pingTypes;
  std::vector<uint32_t> migrationCompletions;
  std::vector<PropertyChangesCall> propertyChanges;
  std::vector<VKRemoteObjectMessageRef> propertyRequests;
  std::vector<TermsCall> termsCalls;
  std::vector<SetKeyCall> setKeyCalls;
  std::vector<bool> migrationRequests;
  std::vector<MigrationResponseBlock> migrationReplies;
};

// Describes a phone that is paired, active, nearby and connected, so tests start from the good
// case and spoil single facts. Its compatibility range of 3 to 5 includes the fake daemon's
// default version of 4.
inline platform::mxr::DeviceFacts phoneFacts() {
  platform::mxr::DeviceFacts facts;
  // Differs on each call, so compare against the UUID that addDevice returned and not against a
  // second phoneFacts().
  facts.uuid = platform::UUID::random();
  facts.name = "Phone";
  // Fixed, unlike the UUID, so tests can name the phone as a destination with a plain literal.
  facts.uniqueIDOverride = "phone-unique-id";
  facts.isDefaultPairedDevice = true;
  facts.isActive = true;
  facts.pairingProtocolVersion = 7;
  facts.minCompatibilityVersion = 3;
  facts.maxCompatibilityVersion = 5;
  facts.nearby = true;
  facts.connected = true;
  return facts;
}

// A paired phone on the simulated link, and the endpoints of one daemon, connected.
class EndpointTest : public ::testing::Test {
 protected:
  // The account and the phone exist before any endpoint is opened, so an endpoint finds them when
  // it connects. No endpoint is opened here; each test opens the ones it needs.
  void SetUp() override {
    phone = platform::mxr::sim::Phone::create();
    phone->setAccounts({platform::mxr::Account{"account-1", "user@example.invalid", true}});
    phoneUUID = phone->addDevice(phoneFacts());
    clientQueue = platform::DispatchQueue::create("test.registryDaemonQueue");
    daemon = std::make_shared<FakeDaemon>();
  }
  // Endpoints are invalidated while the vector still holds them, and the first run lets the
  // resulting work finish with the objects alive. The second run handles anything queued when the
  // references are dropped.
  void TearDown() override {
    for (const auto& endpoint : endpoints) endpoint->invalidate();
    env.runUntilIdle();
    endpoints.clear();
    env.runUntilIdle();
  }

  // Connects the endpoint and runs the tasks this causes, so it is ready for traffic on return.
  // The vector keeps a reference, which lets a test ignore the result and lets TearDown invalidate
  // the endpoint.
  template <typename T>
  std::shared_ptr<T> open(std::shared_ptr<T> endpoint) {
    endpoint->setDisconnected(false);
    env.runUntilIdle();
    endpoints.push_back(endpoint);
    return endpoint;
  }
  VKRemoteObjectClassDRef openClassD() { return open(VKRemoteObjectClassD::initWithDelegate_andQueue(daemon, clientQueue)); }
  VKRemoteObjectClassCRef openClassC() { return open(VKRemoteObjectClassC::initWithDelegate_andQueue(daemon, clientQueue)); }
  VKRemoteObjectClassARef openClassA() { return open(VKRemoteObjectClassA::initWithDelegate_andQueue(daemon, clientQueue)); }
  VKRemoteObjectCloudRef openCloud() { return open(VKRemoteObjectCloud::initWithDelegate_andQueue(daemon, clientQueue)); }

  // The phone's request, as a known sender (the paired phone) or an unknown one.
  std::string phoneRequest(const std::string& service, uint16_t type, platform::Data data, bool knownSender = true) {
    // Fills in either the known sender or the unknown sender ID, not both. Tasks run before the
    // return, so the delegate's records can be checked at once. The returned identifier is the one
    // a response later carries as its peerResponseIdentifier.
    platform::mxr::sim::PhoneMessage message;
    message.service = service;
    message.type = type;
    message.data = std::move(data);
    if (knownSender) message.from = phoneUUID;
    else message.unknownSenderID = "device:stranger";
    auto identifier = phone->send(std::move(message));
    env.runUntilIdle();
    return identifier;
  }

  // What the watch sent on the service, oldest first.
  std::vector<platform::mxr::sim::SentMessage> sent(const std::string& service) { return phone->received(service); }

  // Declared first because members are destroyed in reverse order: the environment outlives the
  // phone, the queue, the daemon and the endpoints that may still use it.
  platform::testing::TaskEnvironment env;
  platform::testing::LogCapture logs;
  std::shared_ptr<platform::mxr::sim::Phone> phone;
  platform::UUID phoneUUID;
  platform::DispatchQueueRef clientQueue;
  std::shared_ptr<FakeDaemon> daemon;
  // Held by the common base type, since TearDown needs nothing beyond invalidate.
  std::vector<VKRemoteObjectRef> endpoints;
};

}  // namespace endpoint_testing
