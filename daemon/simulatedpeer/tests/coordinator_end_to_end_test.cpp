// The bridge playing the phone against the watch's real pairing coordinator (with the fakes
// of the daemon and the state machine), as vesk-phone does against the binary.

#include <gtest/gtest.h>
#include <unistd.h>

#include "daemon/bluetooth/tests/coordinator_support.h"
#include "daemon/simulatedpeer/VKSimulatedPeerBridge.h"
#include "daemon/simulatedpeer/VKSimulatedPeerProtocol.h"
#include "daemon/simulatedpeer/tests/bridge_support.h"

namespace bridgetest {
namespace {

const UUID kPhoneID = *UUID::fromString("F1F1F1F1-2222-3333-4444-555555555555");

class BridgeAgainstTheCoordinatorTest : public ::testing::Test, public CoordinatorFixture {
 protected:
  // The watch advertises for pairing in the mode, and a phone is in the air.
  void advertise(VKPairingMode mode) {
    run([&, mode] { pair->advertiseAndPairWithAdvertisedName_andPairingMode_withGetStartedBlock(kName, mode, nullptr); });
    env.advance(3);
    expectSuccess(call(proto::kAddPhone, dict({{proto::kPhone, Value(kPhoneID)}})));
  }
  bridgetest::Outcome call(const std::string& operation, Value::Dictionary body = {}) {
    return bridgetest::call(env, bridge, operation, std::move(body));
  }
  // The messaging service's local-pairing operations on the phone, in order.
  std::vector<std::string> localPairingOperations() {
    auto report = call(proto::kMessagingReport);
    std::vector<std::string> operations;
    for (const auto& c : *report.get(proto::kCalls)->asArray()) {
      if (c.get(proto::kDevice) && *c.get(proto::kDevice)->asString() == kPhoneID.string())
        operations.push_back(*c.get(proto::kOperation)->asString());
    }
    return operations;
  }

  // Made after the fixture's messaging phone, so the bridge's is the one the watch talks to.
  std::shared_ptr<VKSimulatedPeerBridge> bridge = VKSimulatedPeerBridge::create(air, ::geteuid());
};

TEST_F(BridgeAgainstTheCoordinatorTest, OutOfBandPairingWithTheWatchDataRunsToTheMessagingLink) {
  advertise(VKPairingModeWatchOOB);
  auto heard = call(proto::kScan, dict({{proto::kAdvertisedName, Value(kName)}}));
  expectSuccess(heard);
  EXPECT_EQ(*heard.get(proto::kServiceUUIDs)->asArray()->at(0).asString(), EPPairingServiceUUIDString);

  expectSuccess(call(proto::kConnect, dict({{proto::kAdvertisedName, Value(kName)}})));
  auto metadata = call(proto::kRead, dict({{proto::kCharacteristic, Value(EPWatchPairingMetadataCharacteristicUUIDString)}}));
  expectSuccess(metadata);
  EXPECT_FALSE(metadata.get(proto::kValue)->asData()->empty());
  expectSuccess(call(proto::kWrite, dict({{proto::kCharacteristic, Value(EPSetupPushCharacteristicUUIDString)},
                                          {proto::kValue, Value(platform::dataFromString("push"))}})));
  expectError(call(proto::kWrite, dict({{proto::kCharacteristic, Value(EPSetupPushCharacteristicUUIDString)},
                                        {proto::kValue, Value(platform::dataFromString("PUSH"))}})),
              proto::ErrorCode::kBluetoothFailed, "cannot write");

  expectSuccess(call(proto::kPairOOB, dict({{proto::kOOBFromWatch, Value(true)}, {proto::kAdvertisedName, Value(kName)}})));
  EXPECT_TRUE(state()->isBluetoothPairComplete());
  EXPECT_EQ(pair->pairedBTDeviceUUID(), std::optional<UUID>(kPhoneID));

  EXPECT_EQ(localPairingOperations(), (std::vector<std::string>{"add", "connect"}));

  auto status = call(proto::kStatus);
  const auto& phone = status.get(proto::kPhones)->asArray()->at(0);
  EXPECT_EQ(phone.get(proto::kPaired)->asBool(), true);
  EXPECT_EQ(*phone.get(proto::kLastPairing)->asString(), "succeeded");
}

// A phone that writes the sequential strategy record first has the local pairing added only
// after Bluetooth pairing, by the coordinator itself.
TEST_F(BridgeAgainstTheCoordinatorTest, TheSequentialRecordWrittenFirstStillEndsAtTheMessagingLink) {
  advertise(VKPairingModeWatchOOB);
  expectSuccess(call(proto::kConnect));
  expectSuccess(call(proto::kWrite, dict({{proto::kCharacteristic, Value(EPPairingCharacteristicUUIDString)},
                                          {proto::kValue, Value(VKExtensiblePair::dataFromPairingStrategy_andStyle(
                                                              VKPairingStrategySequential, VKPairingStyleOOB))}})));
  EXPECT_EQ(pair->pairingStrategy(), VKPairingStrategySequential);
  expectSuccess(call(proto::kPairOOB, dict({{proto::kOOBFromWatch, Value(true)}})));
  EXPECT_FALSE(pair->concurrentPipeFactory());
  EXPECT_EQ(localPairingOperations(), (std::vector<std::string>{"add", "connect"}));
}

TEST_F(BridgeAgainstTheCoordinatorTest, AKeyThatIsNotTheWatchsFailsTheBluetoothPairing) {
  advertise(VKPairingModeWatchOOB);
  expectError(call(proto::kPairOOB, dict({{proto::kOOBKey, Value(platform::dataFromString("0123456789abcdef"))},
                                          {proto::kAdvertisedName, Value(kName)}})),
              proto::ErrorCode::kBluetoothFailed, "pairing failed");
  EXPECT_FALSE(state()->isBluetoothPairComplete());
  EXPECT_TRUE(air->pairedPeers().empty());
}

// The phone shows its passkey first; the user gives it to the watch's side, which answers
// the pairing with it while the phone's request waits.
TEST_F(BridgeAgainstTheCoordinatorTest, PasskeyPairingCompletesWithThePasskeyThePhoneShows) {
  advertise(VKPairingModeWatchPasscode);
  auto pairing = bridgetest::start(bridge, proto::kPairPasskey, dict({{proto::kAdvertisedName, Value(kName)}}));
  env.runUntilIdle();
  ASSERT_EQ(pairing->notices.size(), 1u);
  EXPECT_TRUE(pairing->replies.empty());
  EXPECT_EQ(daemon->count("sendQLNDeviceNeedsPasscodeMessage:passcode:"), 1u);
  const auto shown = pairing->notices[0].second.get(proto::kPasskey)->asUInt64();
  ASSERT_TRUE(shown);
  run([&] { pair->respondWithPasscode(static_cast<uint32_t>(*shown)); });
  expectSuccess(*pairing);
  EXPECT_TRUE(state()->isBluetoothPairComplete());
}

}  // namespace
}  // namespace bridgetest
