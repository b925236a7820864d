/*
 * Follows the out-of-band key from the simulated Bluetooth agent through the generator's manager
 * to the owners of its handles. An owner hears of a key change first and of the availability after
 * it, and never from inside the call that makes its handle. The tests switch the power, clear the
 * key and let handles go, then compare the order of calls and the key itself with what the
 * simulated air last gave out.
 */
#include <gtest/gtest.h>

#include "daemon/bluetooth/EPFactory.h"
#include "daemon/bluetooth/EPOOBKeyGenerator.h"
#include "daemon/bluetooth/tests/test_support.h"
#include "platform/testing/log_capture.h"

namespace {

using platform::bluetooth::ManagerState;

// Records key calls and availability calls in the order they arrive.
class KeyOwner : public RecordingOwner, public EPOOBKeyGeneratorDelegate {
 public:
  std::string className() const override { return "KeyOwner"; }
  // Reads the key at the moment of the call, so a cleared key is recorded as an empty entry and as
  // "nil" among the events.
  void generatorUpdatedKey(const std::shared_ptr<EPOOBKeyGenerator>& generator) override {
    keys.push_back(generator->key());
    events.push_back(generator->key() ? "key" : "nil");
  }
  // The base class keeps its own record of the call; the entry added here places it in order with
  // the key events.
  void resourceAvailabilityDidChange(const EPResourceRef& resource) override {
    RecordingOwner::resourceAvailabilityDidChange(resource);
    events.push_back("availability " + std::to_string(resource->availability()));
  }
  std::vector<std::optional<platform::Data>> keys;
  std::vector<std::string> events;
};

class KeyGeneratorTest : public ::testing::Test, public AirFixtureBase {
 protected:
  void SetUp() override { factory = theFactory(env); }
  // Handles are let go on the factory queue, not wherever the fixture happens to be destroyed.
  void TearDown() override {
    onFactoryQueue(env, [&] { handles.clear(); });
  }
  // With Bluetooth on, the key and the availability have arrived by the time this returns, though
  // not yet inside the block.
  std::shared_ptr<KeyOwner> take() {
    auto owner = std::make_shared<KeyOwner>();
    onFactoryQueue(env, [&] {
      handles.push_back(factory->newKeyGeneratorWithDelegate(owner));
      EXPECT_TRUE(owner->events.empty());  // never inside the call
    });
    return owner;
  }
  std::shared_ptr<EPFactory> factory;
  std::vector<std::shared_ptr<EPOOBKeyGenerator>> handles;
};

TEST_F(KeyGeneratorTest, TheKeyArrivesOnceAfterCreationThenTheAvailability) {
  platform::testing::LogCapture logs;
  auto first = take();
  // The key comes before the availability, so an owner told that the resource is available can
  // already read it.
  EXPECT_EQ(first->events, (std::vector<std::string>{"key", "availability 1"}));
  ASSERT_TRUE(first->keys[0]);
  EXPECT_EQ(first->keys[0], air->latestLocalOOBData());
  // A later handle gets the key already held; nothing is fetched again.
  auto second = take();
  EXPECT_EQ(second->events, (std::vector<std::string>{"key", "availability 1"}));
  EXPECT_EQ(second->keys[0], first->keys[0]);
  // An unchanged value on the simulated side shows that the second handle caused no new fetch, and
  // the first owner isn't told again either.
  EXPECT_EQ(air->latestLocalOOBData(), first->keys[0]);
  EXPECT_EQ(first->events.size(), 2u);
  // Only the presence of the key is logged.
  EXPECT_TRUE(logs.contains("with key present"));
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find(platform::Value(*first->keys[0]).description()), std::string::npos) << line;
  }
}

TEST_F(KeyGeneratorTest, WithoutAnAgentThereIsNoKeyUntilBluetoothComesOn) {
  air->setPowerState(ManagerState::PoweredOff);
  auto owner = take();
  EXPECT_TRUE(owner->keys.empty());
  // Waiting for the agent is silent: the owner gets no availability call, and only the handle
  // shows that the resource is becoming available.
  EXPECT_EQ(owner->events, std::vector<std::string>{});
  EXPECT_EQ(handles[0]->availability(), EPResourceAvailabilityResourceIsBecomingAvailable);
  air->setPowerState(ManagerState::PoweredOn);
  env.runUntilIdle();
  EXPECT_EQ(owner->events, (std::vector<std::string>{"key", "availability 1"}));
}

TEST_F(KeyGeneratorTest, LosingTheAgentTellsOwnersNilThenZeroAndItsReturnBringsAFreshKey) {
  auto owner = take();
  auto before = owner->keys.at(0);
  air->setPowerState(ManagerState::PoweredOff);
  env.runUntilIdle();
  // The loss has the same order as the arrival: the key is gone before the availability drops to
  // 0.
  EXPECT_EQ(owner->events, (std::vector<std::string>{"key", "availability 1", "nil", "availability 0"}));
  EXPECT_FALSE(handles[0]->key());
  air->setPowerState(ManagerState::PoweredOn);
  env.runUntilIdle();
  // The three entries are the first key, the empty one from the loss, and the fresh one, which
  // must differ from the first.
  ASSERT_EQ(owner->keys.size(), 3u);
  ASSERT_TRUE(owner->keys[2]);
  EXPECT_NE(owner->keys[2], before);
  EXPECT_EQ(owner->events.back(), "availability 1");
}

TEST_F(KeyGeneratorTest, AnEqualKeyIsNotHandedAgainAndClearFetchesANewOne) {
  auto owner = take();
  auto key = *owner->keys.at(0);
  // The manager is handed a copy with the same bytes, so the comparison has to be by content for
  // the owner to hear nothing.
  onFactoryQueue(env, [&] { factory->keyGeneratorManager()->setKey(platform::Data(key)); });
  EXPECT_EQ(owner->keys.size(), 1u);
  onFactoryQueue(env, [&] { handles[0]->clear(); });
  // Cleared (nil) and fetched again (a new key) within one call.
  ASSERT_EQ(owner->keys.size(), 3u);
  EXPECT_FALSE(owner->keys[1]);
  ASSERT_TRUE(owner->keys[2]);
  EXPECT_NE(*owner->keys[2], key);
  EXPECT_EQ(owner->keys[2], air->latestLocalOOBData());
  EXPECT_EQ(handles[0]->availability(), EPResourceAvailabilityResourceIsAvailable);
}

TEST_F(KeyGeneratorTest, TheLastHandleGoingReleasesTheKeyAndTheAgent) {
  take();
  // The fixture still holds the handle, so invalidating it must be enough to release the key, the
  // agent and the peripheral manager.
  onFactoryQueue(env, [&] { handles[0]->invalidate(); });
  EXPECT_FALSE(factory->keyGeneratorManager()->key());
  EXPECT_EQ(factory->keyGeneratorManager()->availability(), EPResourceAvailabilityResourceIsBecomingAvailable);
  EXPECT_EQ(factory->agentManager()->referenceCounter(), 0);
  EXPECT_EQ(air->livePeripheralManagerCount(), 0u);
}

}  // namespace
