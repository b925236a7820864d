/*
 * Runs EPWatchPusher against a simulated watch and checks what callers waiting for its pairing
 * metadata are told. The pusher finds the watch through the shared factory's discoverer, reads the
 * metadata characteristic and writes the push characteristic. Waits are grouped by advertised name
 * in a context with one timer, and end with the metadata, a timeout or invalidation. Each test
 * adds a watch, creates the pusher on the factory queue, moves simulated time forward and reads
 * the collected outcomes.
 */
#include "daemon/bluetooth/EPWatchPusher.h"

#include <gtest/gtest.h>

#include "daemon/bluetooth/EPAdvertiserManager.h"
#include "daemon/bluetooth/EPFactory.h"
#include "daemon/bluetooth/tests/device_support.h"
#include "platform/testing/log_capture.h"

namespace {

namespace bt = platform::bluetooth;

const platform::UUID kWatchID = *platform::UUID::fromString("4E4E4E4E-2222-3333-4444-555555555555");
const platform::UUID kMetadataID = *platform::UUID::fromString(EPWatchPairingMetadataCharacteristicUUIDString);
const platform::UUID kPushID = *platform::UUID::fromString(EPSetupPushCharacteristicUUIDString);

// Success does not imply metadata: a wait for an older watch succeeds with a null pointer.
struct Outcome {
  bool success;
  std::shared_ptr<VKPBWatchPairingExtendedMetadata> metadata;
};

class WatchPusherTest : public ::testing::Test, public AirFixtureBase {
 protected:
  void SetUp() override {
    factory = theFactory(env);
    factory->discovererManager()->installConnectorDiscovery();
    VKPBWatchPairingExtendedMetadata metadata;
    metadata.setProductType("Watch7,1");
    encoded = metadata.data();
  }
  void TearDown() override {
    onFactoryQueue(env, [&] {
      // Invalidating first answers the waits still pending while outcomes exists, because their
      // completions capture the fixture.
      if (pusher) pusher->invalidate();
      pusher.reset();
    });
    onFactoryQueue(env, [&] {
      // The factory is shared by the whole process, so the watch this test discovered must be
      // cleared or the next test could start with it.
      factory->discovererManager()->clear();
      factory->discovererManager()->update();
    });
    // Longer than the nine-second push timeout, so timers of that length run out before the
    // fixture goes.
    env.advance(10.0);
  }
  // A nearby watch advertising `name`, serving the metadata unless silent.
  bt::sim::RemotePhoneRef addWatch(const std::string& name, bool serves = true) {
    auto watch = air->addPhone(kWatchID, -40);
    watch->startAdvertising(name, {EPPairingServiceUUID()});
    if (serves) watch->addCharacteristic(EPPairingServiceUUID(), kMetadataID, bt::CharacteristicProperty::kRead, encoded);
    watch->addCharacteristic(EPPairingServiceUUID(), kPushID, bt::CharacteristicProperty::kWrite);
    watch->setWriteHandler(kPushID, [](const platform::Data&) { return bt::ATTResult::kSuccess; });
    return watch;
  }
  void wait(const std::string& name) {
    onFactoryQueue(env, [&, name] {
      // The completion can run before wait() returns, for an older version, stored metadata or an
      // invalidated pusher, or later as the test advances time.
      pusher->waitForWatchPairingExtendedMetadataForAdvertisedName_completion(
          name, [this](bool ok, const std::shared_ptr<VKPBWatchPairingExtendedMetadata>& m) { outcomes.push_back({ok, m}); });
    });
  }

  std::shared_ptr<EPFactory> factory;
  std::shared_ptr<EPWatchPusher> pusher;
  platform::Data encoded;
  std::vector<Outcome> outcomes;
};

TEST_F(WatchPusherTest, OlderPairingVersionIsLeftAloneAndItsWaitSucceedsWithoutMetadata) {
  auto watch = addWatch("Watch100");
  onFactoryQueue(env, [&] { pusher = EPWatchPusher::create(); });
  env.advance(3.0);
  EXPECT_TRUE(watch->writesTo(kPushID).empty());
  EXPECT_TRUE(pusher->contexts().empty());
  wait("Watch100");
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0].success);
  EXPECT_FALSE(outcomes[0].metadata);
  EXPECT_TRUE(EPWatchPusher::_deviceSupportsExtensiblePairingWithAdvertisedName(std::string("Watch200")));
  EXPECT_FALSE(EPWatchPusher::_deviceSupportsExtensiblePairingWithAdvertisedName(std::string("Watch2")));
}

TEST_F(WatchPusherTest, WaitsForOneNameShareOneReadAndLaterWaitsGetTheStoredMetadata) {
  addWatch("Watch200");
  platform::testing::LogCapture logs;
  onFactoryQueue(env, [&] {
    pusher = EPWatchPusher::create();
    // Both waits run in the same queue block as the creation, so the second one joins the first
    // one's context before the metadata has arrived.
    for (int i = 0; i < 2; ++i) {
      pusher->waitForWatchPairingExtendedMetadataForAdvertisedName_completion(
          "Watch200", [this](bool ok, const std::shared_ptr<VKPBWatchPairingExtendedMetadata>& m) { outcomes.push_back({ok, m}); });
    }
    EXPECT_EQ(pusher->contexts().size(), 1u);
  });
  env.advance(3.0);
  ASSERT_EQ(outcomes.size(), 2u);
  for (const auto& o : outcomes) {
    SCOPED_TRACE(::testing::Message() << "row " << (&o - std::data(outcomes)));
    EXPECT_TRUE(o.success);
    ASSERT_TRUE(o.metadata);
    EXPECT_EQ(o.metadata->productType(), "Watch7,1");
  }
  EXPECT_EQ(outcomes[0].metadata, outcomes[1].metadata);
  EXPECT_EQ(logs.count("Reading characteristic on BT device Watch200"), 1u);
  EXPECT_EQ(logs.count("Writing characteristic on BT device Watch200"), 1u);
  outcomes.clear();
  // No time is advanced for this wait: the answer comes from the metadata the pusher kept.
  wait("Watch200");
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0].success);
  ASSERT_TRUE(outcomes[0].metadata);
}

TEST_F(WatchPusherTest, NoMetadataWithinNineSecondsFailsEveryWaitAndTheNextWaitStartsAgain) {
  auto watch = addWatch("Watch300");
  watch->setSilent(true);
  onFactoryQueue(env, [&] { pusher = EPWatchPusher::create(); });
  env.advance(1.0);
  platform::testing::LogCapture logs;
  wait("Watch300");
  wait("Watch300");
  // The waits began at 1.0 s. After 8.9 s nothing has failed, and after 9.1 s both have, so the
  // limit counts from the wait and not from the pusher's creation.
  env.advance(8.9);
  EXPECT_TRUE(outcomes.empty());
  env.advance(0.2);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_FALSE(outcomes[0].success);
  EXPECT_FALSE(outcomes[1].success);
  EXPECT_TRUE(logs.contains("Push timer timed out for device Watch300"));
  EXPECT_TRUE(pusher->contexts().empty());
  // The context is gone: a new wait makes a new one with its own timer.
  wait("Watch300");
  ASSERT_EQ(pusher->contexts().count("Watch300"), 1u);
  EXPECT_TRUE(pusher->contexts().at("Watch300")->timer);
}

TEST_F(WatchPusherTest, InvalidateFailsPendingWaitsAndLaterWaits) {
  addWatch("Watch400")->setSilent(true);
  onFactoryQueue(env, [&] { pusher = EPWatchPusher::create(); });
  wait("Watch400");
  onFactoryQueue(env, [&] { pusher->invalidate(); });
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_FALSE(outcomes[0].success);
  // The context stays, its timer stopped; later waits fail too.
  EXPECT_EQ(pusher->contexts().count("Watch400"), 1u);
  wait("Watch400");
  // A name that never had a context fails at once too, instead of starting a new wait.
  wait("Other400");
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_FALSE(outcomes[1].success);
  EXPECT_FALSE(outcomes[2].success);
}

}  // namespace
