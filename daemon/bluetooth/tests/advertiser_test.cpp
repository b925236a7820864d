/*
 * Runs the advertising side of the factory against a simulated radio and phone, and checks what is
 * published, how reads and writes are answered, and how a pairing request reaches advertiser
 * owners and pairers. A test changes factory settings on the factory queue, takes an advertiser
 * handle through startAdvertising(), lets the environment go idle, then looks at the radio, the
 * manager or the events its delegate recorded. Settings made before the handle is taken shape the
 * first advertisement. TearDown() drops the handle and puts the settings back.
 */
#include "daemon/bluetooth/EPAdvertiserManager.h"

#include <gtest/gtest.h>

#include "daemon/bluetooth/EPFactory.h"
#include "daemon/bluetooth/EPPairer.h"
#include "daemon/bluetooth/VKExtensiblePair.h"
#include "daemon/bluetooth/tests/device_support.h"
#include "platform/testing/log_capture.h"

namespace {

using platform::Value;
namespace bt = platform::bluetooth;

// The dereference relies on the literal being a well-formed UUID.
const platform::UUID kPhoneID = *platform::UUID::fromString("3D3D3D3D-2222-3333-4444-555555555555");
const platform::UUID kMetadataID = *platform::UUID::fromString(EPWatchPairingMetadataCharacteristicUUIDString);
const platform::UUID kPushID = *platform::UUID::fromString(EPSetupPushCharacteristicUUIDString);

// Appearances and requests go into one list, so a test can check their order as well as their
// number. The availability reports are in calls, which comes from the base class.
class AdvertiserOwner : public RecordingOwner, public EPAdvertiserDelegate {
 public:
  std::string className() const override { return "AdvertiserOwner"; }
  void advertiser_deviceDidAppear(const std::shared_ptr<EPAdvertiser>&, const EPDeviceRef& d) override {
    events.push_back("appear");
  }
  void advertiser_receivedPairingRequestForDevice(const std::shared_ptr<EPAdvertiser>&, const EPDeviceRef& d) override {
    events.push_back("request");
    requested = d;
  }
  bool implements_advertiser_receivedData() const override { return true; }
  void advertiser_receivedData(const std::shared_ptr<EPAdvertiser>&, const platform::Data& data) override {
    received.push_back(data);
  }
  std::vector<std::string> events;
  std::vector<platform::Data> received;
  EPDeviceRef requested;
};

class AdvertiserTest : public ::testing::Test, public AirFixtureBase {
 protected:
  void SetUp() override {
    factory = theFactory(env);
    manager = factory->advertiserManager();
    phone = air->addPhone(kPhoneID, -50);
  }
  void TearDown() override {
    onFactoryQueue(env, [&] {
      // The handle goes first: while one is held, changing the name restarts advertising, as the
      // name test below shows.
      advertiser.reset();
      factory->setAdvertisingName(std::nullopt);
      factory->setFastAdvertising(false);
      factory->setAdvertiserNotAvailableToPair(false);
      factory->setDontAdvertiseWithServiceUUID(false);
      // Both are removed whichever of them the test registered. A test that registers a further
      // characteristic has to remove it as well.
      for (const auto& uuid : {kMetadataID, kPushID}) factory->removeAdvertisedCharacteristic(uuid);
      manager->deviceCollection()->clear();
    });
    // Gives work set off by the clean-up time to finish before the fixture is destroyed.
    env.advance(2.0);
  }
  void startAdvertising() {
    onFactoryQueue(env, [&] { advertiser = factory->newAdvertiserWithDelegate(owner); });
    env.runUntilIdle();
  }
  // Returns a copy, empty when nothing is advertised, so a test may use operator[] with a missing
  // key without changing the radio's own data.
  Value::Dictionary advertisement() { return air->advertisementData().value_or(Value::Dictionary{}); }

  std::shared_ptr<EPFactory> factory;
  std::shared_ptr<EPAdvertiserManager> manager;
  bt::sim::RemotePhoneRef phone;
  std::shared_ptr<AdvertiserOwner> owner = std::make_shared<AdvertiserOwner>();
  std::shared_ptr<EPAdvertiser> advertiser;
};

TEST_F(AdvertiserTest, PublishesThePairingServiceAndAdvertisesItOnceTheKeyExists) {
  onFactoryQueue(env, [&] {
    factory->setAdvertisingName(std::string("Wobb1a00"));
    factory->setFastAdvertising(true);
  });
  startAdvertising();
  ASSERT_FALSE(owner->calls.empty());
  // Only the latest report is checked; earlier ones may have said something else.
  EXPECT_EQ(owner->calls.back().availability, EPResourceAvailabilityResourceIsAvailable);
  EXPECT_TRUE(manager->isAdvertising());
  ASSERT_TRUE(manager->key());
  EXPECT_TRUE(manager->key()->key().has_value());
  auto services = air->publishedServices();
  // Fatal on a mismatch, because the lines below index services[0].
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0]->uuid(), EPPairingServiceUUID());
  auto pairing = services[0]->characteristicWithUUID(EPPairingCharacteristicUUID());
  ASSERT_TRUE(pairing);
  EXPECT_EQ(pairing->properties(), 0x18);
  EXPECT_EQ(pairing->permissions(), 2);
  auto adv = advertisement();
  EXPECT_EQ(adv[Value(bt::AdvertisementKey::kLocalName)], Value("Wobb1a00"));
  EXPECT_EQ(adv[Value(bt::AdvertisementKey::kServiceUUIDs)], Value(Value::Array{Value(EPPairingServiceUUID())}));
  // This interval goes with setFastAdvertising(true) at the top of the test.
  EXPECT_EQ(adv[Value(bt::AdvertisementKey::kAdvertisingInterval)], Value(int64_t{48}));
}

TEST_F(AdvertiserTest, NameChangeRestartsAdvertisingAndAnEqualNameChangesNothing) {
  onFactoryQueue(env, [&] { factory->setAdvertisingName(std::string("First000")); });
  startAdvertising();
  // Capturing starts once the first name is in force, so log lines from starting up cannot be
  // mistaken for a name change.
  platform::testing::LogCapture logs;
  onFactoryQueue(env, [&] { factory->setAdvertisingName(std::string("First000")); });
  EXPECT_FALSE(logs.contains("changing advertised name"));
  onFactoryQueue(env, [&] { factory->setAdvertisingName(std::string("Second00")); });
  env.runUntilIdle();
  EXPECT_TRUE(logs.contains("changing advertised name or advertising interval"));
  EXPECT_EQ(advertisement()[Value(bt::AdvertisementKey::kLocalName)], Value("Second00"));
  EXPECT_TRUE(manager->isAdvertising());
  EXPECT_EQ(factory->advertisingName(), std::optional<std::string>("Second00"));
}

TEST_F(AdvertiserTest, NotAvailableToPairServesOnlyRegisteredCharacteristicsAndNoServiceUUID) {
  onFactoryQueue(env, [&] {
    factory->setAdvertiserNotAvailableToPair(true);
    factory->addAdvertisedCharacteristic_encryptionRequired_withReadHandler_writeHandler(
        kMetadataID, true, [](auto done) { done(platform::Data{1}); }, nullptr);
  });
  EXPECT_TRUE(air->publishedServices().empty());  // no handle yet: nothing touched
  startAdvertising();
  // Advertising in this mode needs neither an agent nor a key, unlike the first test, where a key
  // exists once advertising has started.
  EXPECT_FALSE(manager->agent());
  EXPECT_FALSE(manager->key());
  auto services = air->publishedServices();
  ASSERT_EQ(services.size(), 1u);
  ASSERT_EQ(services[0]->characteristics().size(), 1u);
  EXPECT_EQ(services[0]->characteristics()[0]->uuid(), kMetadataID);
  EXPECT_EQ(services[0]->characteristics()[0]->permissions(), 4);  // readable with encryption
  // Uses count() so that the key itself has to be absent; operator[] would insert an empty value
  // and hide the difference.
  EXPECT_EQ(advertisement().count(Value(bt::AdvertisementKey::kServiceUUIDs)), 0u);
  EXPECT_TRUE(manager->isAdvertising());
}

TEST_F(AdvertiserTest, RegisteredCharacteristicsAnswerReadsAndWritesThroughTheirHandlers) {
  // The write handler refers to these two locals and stays registered until TearDown(), so no
  // write may arrive after the test body has ended.
  bool accept = false;
  std::vector<platform::Data> written;
  onFactoryQueue(env, [&] {
    factory->addAdvertisedCharacteristic_encryptionRequired_withReadHandler_writeHandler(
        kMetadataID, false, [](auto done) { done(platform::Data{1, 2, 3}); }, nullptr);
    // The mirror image of the one above: a null read handler and a working write handler, so each
    // characteristic serves one direction.
    factory->addAdvertisedCharacteristic_encryptionRequired_withReadHandler_writeHandler(
        kPushID, false, nullptr, [&](const platform::Data& d, auto done) {
          written.push_back(d);
          done(accept);
        });
  });
  startAdvertising();
  std::optional<platform::ErrorRef> connected;
  phone->connectToWatch([&](platform::ErrorRef e) { connected = e; });
  env.runUntilIdle();
  // Shows only that the callback ran. The inner reference may be null or hold an error, and
  // neither is checked.
  ASSERT_TRUE(connected.has_value());

  struct Read {
    size_t offset;
    std::optional<platform::Data> value;
    bool failed;
  };
  // The handler gives the same three bytes each time, and the offset is applied to its answer
  // afterwards. Offset 1 leaves {2, 3}; offset 3 equals the length and succeeds with no bytes;
  // offset 4 is past the end and fails.
  for (const Read& r : {Read{0, platform::Data{1, 2, 3}, false}, Read{1, platform::Data{2, 3}, false},
                        Read{3, platform::Data{}, false}, Read{4, std::nullopt, true}}) {
    SCOPED_TRACE(r.offset);
    std::optional<platform::Data> value;
    platform::ErrorRef error;
    bool done = false;
    phone->readWatchCharacteristic(kMetadataID, r.offset, [&](std::optional<platform::Data> v, platform::ErrorRef e) {
      value = v;
      error = e;
      done = true;
    });
    env.runUntilIdle();
    ASSERT_TRUE(done);
    EXPECT_EQ(static_cast<bool>(error), r.failed);
    if (!r.failed) {
      EXPECT_EQ(value, r.value);
    }
  }

  for (bool taken : {false, true}) {
    // The handler reads this through its reference, so the same registration refuses the first
    // write and accepts the second.
    accept = taken;
    platform::ErrorRef error;
    bool done = false;
    phone->writeWatchCharacteristic(kPushID, platform::Data{'p'}, [&](platform::ErrorRef e) {
      error = e;
      done = true;
    });
    env.runUntilIdle();
    ASSERT_TRUE(done);
    if (taken) {
      EXPECT_FALSE(error);
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->domain(), bt::kATTErrorDomain);
      // A handler that calls done(false) reaches the phone as this ATT error.
      EXPECT_EQ(error->code(), bt::ATTResult::kWriteNotPermitted);
    }
  }
  // The refused write counts too, since the handler stores the data before it answers.
  EXPECT_EQ(written.size(), 2u);
}

TEST_F(AdvertiserTest, StrategyRecordAndPairingRequestReachTheOwner) {
  startAdvertising();
  phone->connectToWatch([](platform::ErrorRef) {});
  env.runUntilIdle();
  auto record = VKExtensiblePair::dataFromPairingStrategy_andStyle(VKPairingStrategySequential, VKPairingStyleOOB);
  phone->writeWatchCharacteristic(EPPairingCharacteristicUUID(), record, [](platform::ErrorRef) {});
  env.runUntilIdle();
  // The record arrives as a single piece with its bytes unchanged.
  EXPECT_EQ(owner->received, std::vector<platform::Data>{record});

  bt::sim::PairingScript script;
  script.type = bt::PairingType::JustWorks;
  phone->requestPairing(script);
  env.runUntilIdle();
  // Connecting, writing and asking to pair give one "appear" between them, and it comes before the
  // request.
  EXPECT_EQ(owner->events, (std::vector<std::string>{"appear", "request"}));
  ASSERT_TRUE(owner->requested);
  EXPECT_EQ(owner->requested->uuid(), kPhoneID);
  EXPECT_FALSE(owner->requested->isPeripheral());
  // No one has answered yet. The request is kept on the device, which is what lets an owner that
  // joins later hear of it.
  EXPECT_TRUE(owner->requested->pendingPairingRequest());
  // The connection, the write and the request all belong to one device entry.
  EXPECT_EQ(advertiser->devices().size(), 1u);

  // A late owner still hears of the request.
  auto late = std::make_shared<AdvertiserOwner>();
  std::shared_ptr<EPAdvertiser> second;
  onFactoryQueue(env, [&] { second = factory->newAdvertiserWithDelegate(late); });
  // The environment is not run again first, so the request has to be delivered by the time
  // onFactoryQueue() returns. The late owner gets no "appear" for the device that is already
  // known.
  EXPECT_EQ(late->events, (std::vector<std::string>{"request"}));
}

// The watch side of a pairing the phone starts: the request arrives before any pairer or
// agent handle exists and reaches the pairer's delegate exactly once.
class CentralPairerUser : public EPPairerDelegate {
 public:
  std::string className() const override { return "CentralPairerUser"; }
  void pairer_requestWithType_passkey(const std::shared_ptr<EPPairer>& pairer, int32_t type,
                                      std::optional<uint32_t>) override {
    events.push_back("request " + std::to_string(type));
    // Accepts from inside the callback, echoing the type it was asked about and sending no data,
    // so the pairing needs no further step from the test.
    pairer->respondWithType_accept_data(type, true, {});
  }
  void pairer_completedWithError(const std::shared_ptr<EPPairer>&, const platform::ErrorRef& error) override {
    events.push_back(error ? "failed" : "completed");
  }
  EPResourceRef pairer_newEndpointWithDelegate(const std::shared_ptr<EPPairer>&,
                                               const std::shared_ptr<EPResourceOwnerDelegate>& owner) override {
    // The pairer asks its delegate for an endpoint; the factory's null resource is enough for
    // these tests.
    return EPFactory::sharedFactory()->newNullResourceWithDelegate(owner);
  }
  bool implements_pairerDidBeginToPair() const override { return true; }
  void pairerDidBeginToPair(const std::shared_ptr<EPPairer>&) override { events.push_back("begin"); }
  std::vector<std::string> events;
};

TEST_F(AdvertiserTest, PhoneStartedPairingIsAnsweredThroughAPairerOnce) {
  startAdvertising();
  phone->connectToWatch([](platform::ErrorRef) {});
  env.runUntilIdle();
  bt::sim::PairingScript script;
  script.type = bt::PairingType::JustWorks;
  phone->requestPairing(script);
  env.runUntilIdle();
  ASSERT_TRUE(owner->requested);
  auto user = std::make_shared<CentralPairerUser>();
  std::shared_ptr<EPPairer> pairer;
  // Created only after the request has arrived, so the pairer has to pick up one that is already
  // waiting.
  onFactoryQueue(env, [&] { pairer = owner->requested->newPairerWithDelegate(user); });
  env.advance(1.0);
  // The 0 is the type number the delegate receives for the JustWorks script.
  EXPECT_EQ(user->events, (std::vector<std::string>{"begin", "request 0", "completed"}));
  // A single response shows that the waiting request was not answered twice.
  EXPECT_EQ(air->pairingResponses().size(), 1u);
  EXPECT_EQ(phone->lastPairingSucceeded(), std::optional<bool>(true));
  EXPECT_TRUE(air->pairRequests().empty());  // the central started it, this side only answered
}

}  // namespace
