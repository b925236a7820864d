/*
 * Checks the registry-backed lookups that resolve a device ID to its record plus secure values,
 * and a Bluetooth ID to a pairing ID. Setup writes two devices into a fresh registry, and each
 * test asks for a known ID and for ones that match nothing. Answers come through callbacks on the
 * daemon queue, so a test sends its requests, drains the task environment, and only then judges
 * what arrived.
 */
#include <gtest/gtest.h>

#include "daemon/core/VKTermsRegistryLookups.h"
#include "daemon/foundation/VKQueue.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"

namespace {

using platform::UUID;
using platform::Value;

class TermsLookupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.usePlatformDirectories();
    registry_ = VKRegistryServer::create(platform::keybag::KeyBag::shared());
    registry_->grabRegistryWithWriteBlockAsync(
        [this](const VKRegistryServer::Collection&, const VKRegistryServer::Store& store)
            -> std::optional<VKDeviceCollectionDiff> {
          // The record gets only the reference returned here, not "P0042" itself. A reader has to
          // take the reference's identifier from the serial number property and look it up in the
          // secure values.
          auto serial = store->storeSecureProperty(Value("P0042"));
          std::map<UUID, VKDeviceDiffType> devices;
          devices.emplace(phoneID_, VKDeviceDiffType::update(
                                        {{_VKDevicePropertyBluetoothIdentifier, VKDevicePropertyDiffType::set(Value(bluetoothID_))},
                                         {VKDevicePropertyLocalizedModel, VKDevicePropertyDiffType::set(Value("Phone"))},
                                         {VKDevicePropertySerialNumber, VKDevicePropertyDiffType::set(serial->value())}},
                                        VKChangeTypeSet));
          devices.emplace(otherID_, VKDeviceDiffType::update(
                                        {{VKDevicePropertyLocalizedModel, VKDevicePropertyDiffType::set(Value("Old"))}},
                                        VKChangeTypeSet));
          return VKDeviceCollectionDiff(devices);
        });
    // The write block captures this and runs asynchronously, so the devices are in the registry
    // only once the environment is drained.
    env_.runUntilIdle();
    lookups_ = std::make_shared<VKTermsRegistryLookups>(registry_, queue_);
  }

  platform::testing::TaskEnvironment env_;
  platform::testing::TempDir temp_;
  platform::DispatchQueueRef queue_ = VKQueue::registryDaemonQueue()->queue();
  std::shared_ptr<VKRegistryServer> registry_;
  std::shared_ptr<VKTermsRegistryLookups> lookups_;
  UUID phoneID_ = UUID::random();
  UUID otherID_ = UUID::random();
  UUID bluetoothID_ = UUID::random();
};

TEST_F(TermsLookupsTest, TheRecordComesWithTheSecureValuesItReferences) {
  int calls = 0;
  for (const std::optional<UUID>& id : {std::optional<UUID>(phoneID_), std::optional<UUID>(UUID::random()),
                                        std::optional<UUID>()}) {
    // The callback runs after the loop has moved on, so id is captured by copy while calls is
    // shared by reference.
    lookups_->termsAcknowledgementServiceGetDeviceMirrorFromDeviceID_block(
        id, [&, id](const std::shared_ptr<const VKDevice>& device,
                    const std::optional<VKTermsRegistryLookups::SecureValues>& values) {
          ++calls;
          EXPECT_TRUE(queue_->isCurrent());
          if (id == phoneID_) {
            ASSERT_TRUE(device);
            EXPECT_EQ(*device->valueForProperty(VKDevicePropertyLocalizedModel), Value("Phone"));
            ASSERT_TRUE(values);
            auto placeholder = VKSecureDevicePropertyID::fromValue(*device->valueForProperty(VKDevicePropertySerialNumber));
            ASSERT_TRUE(placeholder);
            EXPECT_EQ(values->at(placeholder->identifier()), Value("P0042"));
          } else {
            EXPECT_FALSE(device);
            EXPECT_FALSE(values);
          }
        });
  }
  env_.runUntilIdle();
  // Without this count, callbacks that never ran would let the expectations inside them pass
  // unseen.
  EXPECT_EQ(calls, 3);
}

TEST_F(TermsLookupsTest, ABluetoothIDFindsItsPairingIDOrNone) {
  std::vector<std::optional<UUID>> found;
  for (const UUID& bt : {bluetoothID_, UUID::random()}) {
    lookups_->termsAcknowledgementServiceGetVKIDFromBTID_block(
        bt, [&](const std::optional<UUID>& pairingID) { found.push_back(pairingID); });
  }
  env_.runUntilIdle();
  // Stops the test before the indexing below if an answer is missing. The indexes also rely on
  // answers arriving in request order.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], phoneID_);
  EXPECT_EQ(found[1], std::nullopt);
}

}  // namespace
