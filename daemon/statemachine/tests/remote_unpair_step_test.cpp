/*
 * Runs the remote-unpair recovery step against a simulated phone and checks what it sends and when
 * it reports its end. A test adds a device whose UUID matches or differs from the step's Bluetooth
 * ID, starts the step, drains the task environment, then reads the messages the phone received and
 * the operation's report count. The error code, abort reason and request ID are set before the
 * start, since they decide what is sent. Tests with more than one scenario build new steps and
 * operations, so that counts start again from zero.
 */
#include "daemon/statemachine/VKRecoveryStepRemoteUnpair.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "daemon/records/VKPBDeviceWillUnpairRequest.h"
#include "daemon/messaging/VKRemoteObjectClassD.h"
#include "daemon/statemachine/VKRecoveryStepKinds.h"
#include "daemon/statemachine/testing/RecordingStepOperation.h"
#include "platform/mxr/sim/phone.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"

namespace {

using platform::UUID;

class VKRecoveryStepRemoteUnpairTest : public ::testing::Test {
 protected:
  // With an account already in place, a device is all the step still lacks, so most tests only
  // need to call addPhone before starting.
  VKRecoveryStepRemoteUnpairTest() {
    phone_->setAccounts({platform::mxr::Account{"account-1", "user@example.org", true}});
  }
  // The body runs before the members are destroyed, so work released by the invalidation still
  // finds the phone and operation alive. It covers only the step that step_ holds at the end; a
  // test that makes another one has to invalidate it itself.
  ~VKRecoveryStepRemoteUnpairTest() override {
    step_->invalidate();
    env_.runUntilIdle();
  }
  // The UUID decides the outcome: bt_ makes this the device the step is unpairing, and any other
  // value makes it a stranger. The remaining facts make it the connected default device that the
  // step looks for.
  void addPhone(const UUID& uuid) {
    platform::mxr::DeviceFacts facts;
    facts.uuid = uuid;
    facts.isDefaultPairedDevice = true;
    facts.nearby = facts.connected = true;
    phone_->addDevice(facts);
  }
  // Reads from whichever phone phone_ holds now, so replacing the phone also starts an empty
  // message list.
  std::vector<platform::mxr::sim::SentMessage> sent() { return phone_->received(kVKRemoteObjectClassDServiceName); }
  std::vector<std::string> localPairing() {
    std::vector<std::string> out;
    for (const auto& call : phone_->localPairingCalls()) out.push_back(call.operation);
    return out;
  }
  // The drain is what lets the send happen. When a matching device and an account are present, the
  // message is out and acknowledged by the time this returns, with no clock advance.
  void startStep() {
    EXPECT_EQ(step_->start(operation_), 20);
    env_.runUntilIdle();
  }

  // Members are built in this order and destroyed in reverse, so the environment outlives
  // everything that posts work to it. bt_ must also stay above step_, whose initializer reads it.
  platform::testing::TaskEnvironment env_;
  platform::testing::LogCapture log_;
  std::shared_ptr<platform::mxr::sim::Phone> phone_ = platform::mxr::sim::Phone::create();
  const UUID bt_ = UUID::random();
  std::shared_ptr<VKRecoveryStepRemoteUnpair> step_ =
      VKRecoveryStepRemoteUnpair::initWithAdvertisedName_andPairedBluetoothDeviceID("Watch 1234", bt_);
  std::shared_ptr<RecordingStepOperation> operation_ = std::make_shared<RecordingStepOperation>();
};

TEST_F(VKRecoveryStepRemoteUnpairTest, SendsTheWillUnpairRequestAndEndsOnTheMatchingResponse) {
  // An unset code and a code of 0 are separate cases: 0 has to travel as a present field with
  // value 0, not be dropped as if no code were given.
  struct Case {
    std::optional<uint32_t> code;
    std::optional<std::string> reason;
  } cases[] = {{std::nullopt, std::nullopt}, {0u, std::nullopt}, {22u, std::string("user cancelled")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code ? std::to_string(*c.code) : "none");
    // The phone, step and operation are all renewed, otherwise the second round would see two
    // messages and a report count left over from the first.
    phone_ = platform::mxr::sim::Phone::create();
    phone_->setAccounts({platform::mxr::Account{"account-1", "user@example.org", true}});
    addPhone(bt_);
    step_ = VKRecoveryStepRemoteUnpair::initWithAdvertisedName_andPairedBluetoothDeviceID("Watch 1234", bt_);
    operation_ = std::make_shared<RecordingStepOperation>();
    // The setter takes a plain number, so the case without a code skips it and leaves the step at
    // its no-code value. The abort reason is optional and can be passed through even when absent.
    if (c.code) step_->setPairingErrorCode(*c.code);
    step_->setAbortReason(c.reason);
    startStep();

    ASSERT_EQ(sent().size(), 1u);
    const auto message = sent()[0];
    EXPECT_EQ(message.type, 1);
    EXPECT_FALSE(message.isResponse);
    EXPECT_EQ(message.priority, 300);
    auto request = VKPBDeviceWillUnpairRequest::initWithData(message.data);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->advertisedName(), "Watch 1234");
    EXPECT_EQ(request->hasPairingFailureCode(), c.code.has_value());
    if (c.code) {
      EXPECT_EQ(request->pairingFailureCode(), static_cast<int32_t>(*c.code));
    }
    EXPECT_EQ(request->hasAbortReason(), c.reason.has_value());
    EXPECT_EQ(request->abortReason(), c.reason.value_or(""));
    EXPECT_FALSE(request->hasShouldObliterate());
    // The comparison is ordered: the traffic class must be allowed before the local unpairing
    // starts.
    EXPECT_EQ(localPairing(), (std::vector<std::string>{"allowTrafficClasses", "unpairStart"}));
    EXPECT_EQ(phone_->allowedTrafficClasses(bt_),
              std::set<std::string>{"com.orvix.mxr.trafficclass.veskregistry.check"});

    // An answer to another message is not this one's.
    phone_->sendResponse(kVKRemoteObjectClassDServiceName, 1, {}, "some-other-message");
    env_.runUntilIdle();
    EXPECT_EQ(operation_->reports, 0);
    // Service, type and data equal those of the stray answer above; only the identifier differs,
    // so it alone decides that the step ends.
    phone_->sendResponse(kVKRemoteObjectClassDServiceName, 1, {}, message.identifier);
    env_.runUntilIdle();
    EXPECT_EQ(operation_->reports, 1);
    EXPECT_TRUE(log_.contains("VKRecovery: Unpair message response received"));
    // The next round overwrites step_, and the fixture's destructor reaches only the last one, so
    // each round has to shut down its own step.
    step_->invalidate();
    env_.runUntilIdle();
  }
}

TEST_F(VKRecoveryStepRemoteUnpairTest, AnswersThePhonesRequestAndEndsTwentySecondsAfterTheAcknowledgement) {
  const UUID requestID = UUID::random();
  // Having a request ID turns the outgoing message into an answer: it is marked as a response,
  // carries no data and names the phone's request as the one it replies to.
  step_->setRemoteUnpairRequestID(requestID);
  addPhone(bt_);
  startStep();
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_TRUE(sent()[0].isResponse);
  EXPECT_EQ(sent()[0].type, 1);
  EXPECT_TRUE(sent()[0].data.empty());
  EXPECT_EQ(sent()[0].options.peerResponseIdentifier, requestID.string());
  // The acknowledgement has already arrived during the drain, yet nothing is reported, because the
  // end now depends on a delay. The steps of 19.5 and 1 second stop on either side of 20.
  EXPECT_EQ(operation_->reports, 0);
  EXPECT_TRUE(log_.contains("VKRecovery: Unpair message send acknowledgement received for unpair request response"));
  env_.advance(19.5);
  EXPECT_EQ(operation_->reports, 0);
  env_.advance(1);
  EXPECT_EQ(operation_->reports, 1);

  // A failed send of the answer ends the step at once.
  auto failing = VKRecoveryStepRemoteUnpair::initWithAdvertisedName_andPairedBluetoothDeviceID("Watch 1234", bt_);
  failing->setRemoteUnpairRequestID(requestID);
  // The failure is set before the start because the send happens in the drain that follows. The
  // clock is not advanced afterwards, so the report cannot come from the twenty-second delay.
  phone_->failNextSend(kVKRemoteObjectClassDServiceName, platform::Error::make("com.orvix.mxr.error", 23));
  auto second = std::make_shared<RecordingStepOperation>();
  failing->start(second);
  env_.runUntilIdle();
  EXPECT_EQ(second->reports, 1);
  failing->invalidate();
}

TEST_F(VKRecoveryStepRemoteUnpairTest, AnotherPhoneIsNotToldAndARefusedSendEndsTheStep) {
  // A random UUID does not match bt_, so the step ends by itself without sending anything.
  addPhone(UUID::random());
  startStep();
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(operation_->reports, 1);
  EXPECT_TRUE(log_.contains("does not match unpairing device ID"));
  step_->invalidate();  // as its operation would once it ended
  env_.runUntilIdle();

  // A new phone drops the stranger added above, leaving a matching device, so the refused send is
  // what ends this second step.
  phone_ = platform::mxr::sim::Phone::create();
  phone_->setAccounts({platform::mxr::Account{"account-1", "user@example.org", true}});
  addPhone(bt_);
  phone_->refuseNextSend(kVKRemoteObjectClassDServiceName, platform::Error::make("com.orvix.mxr.error", 1));
  auto refused = VKRecoveryStepRemoteUnpair::initWithAdvertisedName_andPairedBluetoothDeviceID("Watch 1234", bt_);
  auto second = std::make_shared<RecordingStepOperation>();
  refused->start(second);
  env_.runUntilIdle();
  EXPECT_EQ(second->reports, 1);
  EXPECT_TRUE(log_.contains("VKRecovery: Unpair message send MXR error:"));
  refused->invalidate();
}

TEST_F(VKRecoveryStepRemoteUnpairTest, WaitsForADeviceAndAnAccountSendsOnceAndEndsWhenThePhoneGoes) {
  // Removes the account the constructor set, so the step starts with neither a device nor an
  // account.
  phone_->setAccounts(std::vector<platform::mxr::Account>{});
  startStep();
  EXPECT_TRUE(log_.contains("VKRecovery: No MXR default paired device found."));
  // Losing the phone before set-up found it ends nothing.
  phone_->setLinkUp(false);
  env_.runUntilIdle();
  phone_->setLinkUp(true);
  // The device is looked for before the account: once it appears, the log moves on to the missing
  // account and the step keeps waiting.
  addPhone(bt_);
  env_.runUntilIdle();
  EXPECT_TRUE(log_.contains("VKRecovery: No MXR account found."));
  EXPECT_EQ(operation_->reports, 0);
  phone_->setAccounts({platform::mxr::Account{"account-1", "user@example.org", true}});
  env_.runUntilIdle();
  ASSERT_EQ(sent().size(), 1u);
  phone_->updateDevice(bt_, [](platform::mxr::DeviceFacts& f) { f.name = "Renamed"; });
  env_.runUntilIdle();
  EXPECT_EQ(sent().size(), 1u) << "a later change sends nothing more";
  EXPECT_EQ(operation_->reports, 0);
  // The same link loss ended nothing earlier. It ends the step now because the phone has been
  // found, even though no response to the request came.
  phone_->setLinkUp(false);
  env_.runUntilIdle();
  EXPECT_EQ(operation_->reports, 1);
}

TEST_F(VKRecoveryStepRemoteUnpairTest, IdentityArchivingAndMigration) {
  const UUID requestID = UUID::random(), fresh = UUID::random();
  step_->setPairingErrorCode(7);
  step_->setAbortReason("abort");
  step_->setRemoteUnpairRequestID(requestID);
  EXPECT_EQ(step_->description(),
            "VKRecoveryStepRemoteUnpair AdvertisedName: Watch 1234 BluetoothDeviceID: " + bt_.string() +
                " ObliterationEnabled: NO BrickEnabled: NO pairingErrorCode: 7 remoteUnpairRequestID: " +
                requestID.string() + " pairingAbortReason: abort preserveESimEnabled: NO");
  // The other step has no error code, abort reason or request ID and is still equal, so these take
  // no part in identity. A different advertised name is enough to break it.
  EXPECT_TRUE(step_->isEqual(*VKRecoveryStepRemoteUnpair::initWithAdvertisedName_andPairedBluetoothDeviceID("Watch 1234", bt_)));
  EXPECT_FALSE(step_->isEqual(*VKRecoveryStepRemoteUnpair::initWithAdvertisedName_andPairedBluetoothDeviceID("Watch 99", bt_)));

  platform::ClassTable table;
  VKRegisterRecoveryStepClasses(table);
  // The second round archives a step without a code, to show that the no-code value survives the
  // round trip and does not come back as 0.
  for (bool withCode : {true, false}) {
    auto original = withCode ? step_ : VKRecoveryStepRemoteUnpair::initWithAdvertisedName_andPairedBluetoothDeviceID("W", bt_);
    platform::ErrorRef error;
    auto bytes = platform::KeyedArchiver::archivedDataWithRootObject(original, &error);
    ASSERT_TRUE(bytes);
    auto back = platform::KeyedUnarchiver::unarchivedObjectOfClass<VKRecoveryStepRemoteUnpair>(
        VKRecoveryStepRemoteUnpair::kClassName, *bytes, &error, table);
    ASSERT_TRUE(back);
    // Descriptions are compared because isEqual would overlook a lost code, reason or request ID.
    EXPECT_EQ(back->description(), original->description());
    EXPECT_EQ(back->pairingErrorCode(), withCode ? 7u : VKRecoveryStepRemoteUnpair::kNoPairingErrorCode);
  }

  // The dictionary names the UUID the step already has, so nothing changes. The fresh UUID in the
  // next call replaces it in the same object.
  EXPECT_EQ(step_->migrateWithDictionary({{platform::Value("bluetoothUUID"), platform::Value(bt_)}}).kind,
            VKRecoveryStep::Migration::kUnaffected);
  EXPECT_EQ(step_->migrateWithDictionary({{platform::Value("bluetoothUUID"), platform::Value(fresh)}}).kind,
            VKRecoveryStep::Migration::kChangedInPlace);
  EXPECT_EQ(step_->deviceID(), fresh);
  step_->clear();
  EXPECT_EQ(step_->pairingErrorCode(), VKRecoveryStepRemoteUnpair::kNoPairingErrorCode);
  EXPECT_FALSE(step_->remoteUnpairRequestID());
  EXPECT_FALSE(step_->pairingAbortReason());
}

}  // namespace
