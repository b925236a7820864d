/*
 * Drives pairing attempts with a simulated phone from discovery to their end and checks what the
 * pairer's delegate hears, which error ends a failed attempt and how the discoverer manager counts
 * it. The fixture discovers the phone first, since pairers are made from the discovered device.
 * The delegate then supplies an endpoint, answers the pairing request or holds the answer back,
 * and records events in order. Timeouts, lost Bluetooth, a reset and a released pairer cover the
 * ways an attempt can fail. The last test writes a strategy record through the device without a
 * pairer.
 */
#include "daemon/bluetooth/EPPairer.h"

#include <gtest/gtest.h>

#include "daemon/bluetooth/EPDiscovererManager.h"
#include "daemon/bluetooth/EPFactory.h"
#include "daemon/bluetooth/VKExtensiblePair.h"
#include "daemon/bluetooth/tests/device_support.h"
#include "platform/testing/log_capture.h"

namespace {

using platform::Value;
using Events = std::vector<std::string>;
namespace bt = platform::bluetooth;

const platform::UUID kPhoneID = *platform::UUID::fromString("0A0A0A0A-2222-3333-4444-555555555555");

// The user of a pairer: supplies the endpoint, answers requests when told to, records.
class PairerUser : public EPPairerDelegate {
 public:
  std::string className() const override { return "PairerUser"; }
  void pairer_requestWithType_passkey(const std::shared_ptr<EPPairer>& pairer, int32_t type,
                                      std::optional<uint32_t> passkey) override {
    events.push_back("request " + std::to_string(type));
    // Answers from within the callback, with acceptance and no data. Tests that need an attempt to
    // stay waiting set answer to false.
    if (answer) pairer->respondWithType_accept_data(type, true, {});
  }
  void pairer_completedWithError(const std::shared_ptr<EPPairer>&, const platform::ErrorRef& error) override {
    events.push_back(error ? "completed " + std::to_string(error->code()) : "completed");
    errors.push_back(error);
  }
  EPResourceRef pairer_newEndpointWithDelegate(const std::shared_ptr<EPPairer>&,
                                               const std::shared_ptr<EPResourceOwnerDelegate>& owner) override {
    events.push_back("endpoint");
    // A null manager makes this return no endpoint, which is how a test provokes the pipe creation
    // error.
    if (!endpointManager) return nullptr;
    return endpointManager->newResourceWithDelegate(owner);
  }
  bool implements_pairerDidBeginToPair() const override { return true; }
  void pairerDidBeginToPair(const std::shared_ptr<EPPairer>&) override { events.push_back("begin"); }

  // Hands over the events and leaves the list empty, so each check covers what happened since the
  // one before. The errors list is not cleared by this and keeps growing through a test.
  Events take() { return std::exchange(events, {}); }
  Events events;
  std::vector<platform::ErrorRef> errors;
  bool answer = true;
  EPResourceManagerRef endpointManager;
};

class DiscovererOwner : public EPDiscovererDelegate {
 public:
  std::string className() const override { return "DiscovererOwner"; }
  bool implements_discovererBluetoothIsWorking() const override { return true; }
  void discovererBluetoothIsWorking(const std::shared_ptr<EPDiscoverer>&) override { working = true; }
  void discoverer_deviceDidDisappear(const std::shared_ptr<EPDiscoverer>&, const EPDeviceRef&) override { ++gone; }
  bool working = false;
  int gone = 0;
};

bt::sim::PairingScript script(int32_t type, std::optional<uint32_t> passkey = std::nullopt) {
  bt::sim::PairingScript s;
  s.type = type;
  s.passkey = passkey;
  return s;
}

// Brings every test to the same starting point: one advertising phone, discovered, with its device
// at hand and endpoints that come from the factory's null manager.
class PairerTest : public ::testing::Test, public AirFixtureBase {
 protected:
  void SetUp() override {
    factory = theFactory(env);
    factory->discovererManager()->installConnectorDiscovery();
    user->endpointManager = factory->nullManager();
    phone = air->addPhone(kPhoneID, -60);
    // The pairing service is part of the advertisement from the start, before the discoverer
    // exists.
    phone->startAdvertising(std::string("Phone"), {EPPairingServiceUUID()});
    onFactoryQueue(env, [&] { discoverer = factory->newDiscovererWithDelegate(discovererOwner); });
    env.advance(1.0);
    ASSERT_EQ(discoverer->devices().size(), 1u);
    device = discoverer->devices().begin()->second;
  }
  void TearDown() override {
    onFactoryQueue(env, [&] {
      // The pairer is dropped before the device and the discoverer, so an attempt still running is
      // ended first. The collection is then cleared and updated on the same queue, and the advance
      // after it lets remaining delayed work run out within the test.
      pairer.reset();
      device.reset();
      discoverer.reset();
      factory->discovererManager()->clear();
      factory->discovererManager()->update();
    });
    env.advance(10.0);
  }
  void startPairing(std::optional<Value::Dictionary> parameters = std::nullopt, bool oob = false) {
    onFactoryQueue(env, [&] {
      // The out-of-band flag is set before the pairer is made, in the same turn, because the
      // timeout of the attempt depends on it.
      device->setEnableOOBPairing(oob);
      pairer = device->newPairerWithDelegate_withParameters(user, parameters);
    });
  }

  std::shared_ptr<EPFactory> factory;
  bt::sim::RemotePhoneRef phone;
  std::shared_ptr<DiscovererOwner> discovererOwner = std::make_shared<DiscovererOwner>();
  std::shared_ptr<EPDiscoverer> discoverer;
  EPDeviceRef device;
  // Lets go of a pairer waiting for its answer in the way given; the attempt ends alike.
  void releaseTheWaitingPairer(const std::function<void()>& release) {
    phone->setPairingScript(script(bt::PairingType::PasskeyEntry));
    user->answer = false;
    startPairing();
    env.advance(1.0);
    // Discards the events of the attempt so far, so that the empty check below speaks for the
    // release alone.
    user->take();
    // Capture starts after the attempt is under way, so the cancel message it finds was logged by
    // the release.
    platform::testing::LogCapture logs;
    release();
    env.runUntilIdle();
    EXPECT_FALSE(device->isPairing());
    EXPECT_FALSE(device->hasPairer());
    EXPECT_TRUE(user->take().empty());
    EXPECT_TRUE(logs.contains("Call to cancelPairingWithError: com.orvix.VeskRegistry:4567"));
    // The delegate hears nothing, but the attempt still counts as one failure in the discoverer
    // manager.
    EXPECT_EQ(factory->discovererManager()->pairingFailures(), 1);
  }

  std::shared_ptr<PairerUser> user = std::make_shared<PairerUser>();
  std::shared_ptr<EPPairer> pairer;
};

TEST_F(PairerTest, PairsThroughThePhasesAndReportsSuccess) {
  phone->setPairingScript(script(bt::PairingType::JustWorks));
  platform::testing::LogCapture logs;
  startPairing();
  ASSERT_TRUE(pairer);
  env.advance(2.0);
  // The endpoint is asked for before pairing begins, and the request comes after that; type 0 is
  // JustWorks, which the user accepts at once.
  EXPECT_EQ(user->take(), (Events{"endpoint", "begin", "request 0", "completed"}));
  EXPECT_TRUE(logs.contains("EPDevice updateAndEnterState EPPairingPhaseIdle --> EPPairingPhaseWaitForAgent"));
  EXPECT_TRUE(logs.contains("EPPairingPhaseConnect --> EPPairingPhaseStartToPair"));
  EXPECT_EQ(air->pairRequests(), std::vector<platform::UUID>{kPhoneID});
  EXPECT_EQ(air->pairedPeers().count(kPhoneID), 1u);
  ASSERT_EQ(air->pairingResponses().size(), 1u);
  EXPECT_TRUE(air->pairingResponses()[0].accept);
  EXPECT_EQ(air->tags(), (std::vector<std::pair<platform::UUID, std::string>>{{kPhoneID, "IsOrvixWatch"}}));
  EXPECT_FALSE(air->oobPairingEnabled().at(kPhoneID));
  EXPECT_FALSE(device->isPairing());
  // The collection lets the device go and hears of the success.
  EXPECT_TRUE(discovererOwner->working);
  EXPECT_EQ(discovererOwner->gone, 1);
  // After a success the device no longer has its peer, although the test still holds the device.
  EXPECT_FALSE(device->peer());
  // A second pairer is refused while the first lives.
  onFactoryQueue(env, [&] { EXPECT_FALSE(device->newPairerWithDelegate(user)); });
  EXPECT_TRUE(logs.contains("newPairer called when pairing or ending pairing"));
}

TEST_F(PairerTest, TimeoutDependsOnOutOfBandPairingAndItsParameter) {
  struct Case {
    bool oob;
    std::optional<Value::Dictionary> parameters;
    double seconds;
  };
  // The parameter counts only with out-of-band pairing: 35 gives 35 seconds there, leaving it out
  // gives 14, and without out-of-band the same 35 is ignored in favour of 120.
  const Case cases[] = {{true, Value::Dictionary{{Value("bluetoothTimeout"), Value(35)}}, 35.0},
                        {true, std::nullopt, 14.0},
                        {false, Value::Dictionary{{Value("bluetoothTimeout"), Value(35)}}, 120.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    // An endpoint that never becomes available holds the attempt in the connect phase.
    user->endpointManager = std::make_shared<EPResourceManager>(EPFactory::queue());
    startPairing(c.parameters, c.oob);
    // Looks half a second before and half a second after the limit. For the first case that is
    // 34.5 seconds, still connecting, and 35.5, ended.
    env.advance(c.seconds - 0.5);
    EXPECT_TRUE(device->isPairing());
    EXPECT_EQ(device->pairingPhase(), EPPairingPhaseConnect);
    env.advance(1.0);
    EXPECT_FALSE(device->isPairing());
    ASSERT_FALSE(user->errors.empty());
    // The newest entry is taken because errors from earlier cases are still in the list.
    auto error = user->errors.back();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "com.orvix.VeskRegistry.Tandrel");
    EXPECT_EQ(error->code(), 123);
    EXPECT_EQ(error->userInfo().at(Value("string")), Value("pairing timeout"));
    EXPECT_EQ(user->events.back(), "completed 123");
    user->take();
    // The next case pairs a fresh device for the same peer.
    onFactoryQueue(env, [&] { pairer.reset(); });
    // With the old pairer gone, this second gives discovery time to report the phone again; the
    // next case needs that new device.
    env.advance(1.0);
    ASSERT_EQ(discoverer->devices().size(), 1u);
    device = discoverer->devices().begin()->second;
  }
}

TEST_F(PairerTest, MissingEndpointEndsTheAttemptWith777) {
  user->endpointManager = nullptr;
  startPairing();
  env.runUntilIdle();
  // There is no "begin" here: without an endpoint the attempt ends before the pairing itself
  // starts.
  EXPECT_EQ(user->take(), (Events{"endpoint", "completed 777"}));
  EXPECT_EQ(user->errors.back()->domain(), "com.orvix.veskregistry.extensiblepair");
  EXPECT_EQ(user->errors.back()->localizedDescription(), "Pipe creation failed");
}

TEST_F(PairerTest, HeldAnswerIsSentOnceTheRequestArrivesInPhaseThree) {
  phone->setPairingScript(script(bt::PairingType::PasskeyEntry, 123456));
  user->answer = false;
  startPairing();
  env.advance(1.0);
  EXPECT_EQ(user->take(), (Events{"endpoint", "begin", "request 2"}));
  // The device keeps the passkey from the request, so it can still be read while the answer is
  // outstanding.
  EXPECT_EQ(device->lastPairingRequestPasskey(), std::optional<uint32_t>(123456));
  EXPECT_TRUE(air->pairingResponses().empty());
  // The answer repeats the request's type and carries the passkey the script expects. It completes
  // the attempt, and exactly one response goes out on the air.
  onFactoryQueue(env, [&] {
    pairer->respondWithType_accept_data(bt::PairingType::PasskeyEntry, true,
                                        {{Value(bt::PairingDataKey::kPasskey), Value(uint32_t{123456})}});
  });
  env.runUntilIdle();
  EXPECT_EQ(user->take(), (Events{"completed"}));
  EXPECT_EQ(air->pairingResponses().size(), 1u);
}

TEST_F(PairerTest, BluetoothGoingAwayInPhaseThreeEndsWith727) {
  phone->setPairingScript(script(bt::PairingType::PasskeyEntry));
  user->answer = false;
  startPairing();
  env.advance(1.0);
  // The unanswered request holds the attempt in this phase; the test needs it there when the power
  // goes, since it checks how an outage is handled at that point.
  ASSERT_EQ(device->pairingPhase(), EPPairingPhaseStartToPair);
  user->take();
  air->setPowerState(bt::ManagerState::PoweredOff);
  env.runUntilIdle();
  ASSERT_FALSE(user->errors.empty());
  EXPECT_EQ(user->errors.back()->code(), 727);
  EXPECT_EQ(user->errors.back()->localizedDescription(), "Bluetooth restarted");
  EXPECT_FALSE(device->isPairing());
  air->setPowerState(bt::ManagerState::PoweredOn);
  env.runUntilIdle();
}

TEST_F(PairerTest, ReleasingThePairerEndsTheAttemptWith4567AndItsDelegateHearsNothing) {
  // Resets the pointer on the factory queue itself; the next test does the same from outside it,
  // and the helper expects the same outcome from both.
  releaseTheWaitingPairer([&] { onFactoryQueue(env, [&] { pairer.reset(); }); });
}

// An owner's destructor elsewhere: the pairer's list recounts on the factory queue.
TEST_F(PairerTest, APairerLetGoOffTheFactoryQueueEndsTheAttemptThere) {
  // The reset happens outside the factory queue, so the attempt may still be alive when this
  // returns; the helper runs the environment until idle before it checks.
  releaseTheWaitingPairer([&] { pairer.reset(); });
}

TEST_F(PairerTest, ResetOfAnIdleDeviceCountsAsAFailedAttempt) {
  // The count is compared with this earlier value, so a disappearance during setup would not
  // distort the result.
  int goneBefore = discovererOwner->gone;
  onFactoryQueue(env, [&] {
    pairer = device->newPairerWithDelegate(user);
    ASSERT_EQ(device->pairingPhase(), EPPairingPhaseIdle);  // phase 1 is entered a turn later
    // Creation, reset and release happen in one turn, before the first phase is entered. That is
    // why the events hold no "endpoint", just the completion with 555, which still reaches the
    // delegate though the pairer is let go right after.
    device->reset();
    pairer.reset();
  });
  env.advance(1.0);
  EXPECT_EQ(user->take(), (Events{"completed 555"}));
  EXPECT_EQ(user->errors.back()->domain(), "com.orvix.veskregistry.ExtensiblePair");
  EXPECT_EQ(user->errors.back()->userInfo().at(Value("localizedString")), Value("EPPairer reset"));
  EXPECT_FALSE(device->peer());
  EXPECT_FALSE(device->isPairing());
  EXPECT_EQ(discovererOwner->gone, goneBefore + 1);
  EXPECT_EQ(factory->discovererManager()->pairingFailures(), 1);
}

TEST_F(PairerTest, StrategyRecordIsWrittenToThePairingCharacteristic) {
  // The phone needs a writable characteristic and a handler that acknowledges the write; the
  // success result is what lets the completion arrive without an error.
  phone->addCharacteristic(EPPairingServiceUUID(), EPPairingCharacteristicUUID(), bt::CharacteristicProperty::kWrite);
  phone->setWriteHandler(EPPairingCharacteristicUUID(), [](const platform::Data&) { return bt::ATTResult::kSuccess; });
  auto record = VKExtensiblePair::dataFromPairingStrategy_andStyle(VKPairingStrategySequential, VKPairingStyleOOB);
  bool begun = false;
  // The outer optional tells a completion that never ran from one that ran with a null error,
  // which means success. Hence two checks below: one that it has a value, one that the value is
  // null.
  std::optional<platform::ErrorRef> outcome;
  onFactoryQueue(env, [&] {
    device->writeData_begin_completion(record, [&] { begun = true; }, [&](const platform::ErrorRef& e) { outcome = e; });
  });
  env.advance(1.0);
  EXPECT_TRUE(begun);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(*outcome);
  // One write with the record's exact bytes: the data is neither split nor sent twice.
  EXPECT_EQ(phone->writesTo(EPPairingCharacteristicUUID()), std::vector<platform::Data>{record});
}

}  // namespace
