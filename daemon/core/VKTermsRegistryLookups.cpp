/*
 * Answers the terms service's two questions from the registry: which record and secure values
 * belong to a pairing ID, and which pairing ID belongs to a Bluetooth identifier. Each lookup
 * gathers its result inside a registry read block, then passes copies to the caller's block on the
 * reply queue. The registry is held weakly, and once it is gone the answer is empty.
 */
#include "daemon/core/VKTermsRegistryLookups.h"

#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "framework/veskregistry/VKSecureDevicePropertyStore.h"

using platform::UUID;
using platform::Value;

VKTermsRegistryLookups::VKTermsRegistryLookups(std::shared_ptr<VKRegistryServer> registry,
                                               platform::DispatchQueueRef replyQueue)
    : registry_(registry), replyQueue_(std::move(replyQueue)) {}

void VKTermsRegistryLookups::termsAcknowledgementServiceGetDeviceMirrorFromDeviceID_block(
    const std::optional<UUID>& pairingID, DeviceMirrorBlock block) {
  if (!block) return;
  auto registry = registry_.lock();
  auto replyQueue = replyQueue_;
  if (!registry || !pairingID) {
    // Even this early answer is queued, so the caller's block does not run before the lookup call
    // has moved on.
    replyQueue->async([block] { block(nullptr, std::nullopt); });
    return;
  }
  const UUID id = *pairingID;
  registry->grabRegistryWithReadBlockAsync(
      [id, block, replyQueue](const VKRegistryServer::Collection& collection, const VKRegistryServer::Store& store) {
        std::shared_ptr<const VKDevice> device = collection ? collection->objectForKeyedSubscript(id) : nullptr;
        std::optional<SecureValues> secureValues;
        // Without a store the secure values stay nullopt. With one, a device that references none
        // gets an empty map, so the two cases can be told apart.
        if (device && store) {
          secureValues.emplace();
          // Wrapping the one device in a collection limits the placeholder search to its own
          // properties.
          VKMutableDeviceCollection single(VKMutableDeviceCollection::Devices{{id, device}});
          for (const UUID& placeholder : VKSecurePropertyIDsInCollection(single)) {
            // A placeholder the store has no value for is left out of the map.
            if (auto value = store->securePropertyForID(VKSecureDevicePropertyID(placeholder))) {
              (*secureValues)[placeholder] = *value;
            }
          }
        }
        replyQueue->async([block, device, secureValues] { block(device, secureValues); });
      });
}

void VKTermsRegistryLookups::termsAcknowledgementServiceGetVKIDFromBTID_block(const UUID& bluetoothID,
                                                                            PairingIDBlock block) {
  if (!block) return;
  auto registry = registry_.lock();
  auto replyQueue = replyQueue_;
  if (!registry) {
    replyQueue->async([block] { block(std::nullopt); });
    return;
  }
  registry->grabRegistryWithReadBlockAsync(
      [bluetoothID, block, replyQueue](const VKRegistryServer::Collection& collection, const VKRegistryServer::Store&) {
        std::optional<UUID> found;
        if (collection) {
          for (const auto& [pairingID, device] : collection->devices()) {
            const Value* value = device ? device->valueForProperty(_VKDevicePropertyBluetoothIdentifier) : nullptr;
            if (!value) continue;
            std::optional<UUID> id = value->asUUID();
            // The identifier may be stored as a UUID or as text. Text that does not parse leaves
            // id empty and cannot match.
            if (!id && value->asString()) id = UUID::fromString(*value->asString());
            if (id && *id == bluetoothID) {
              found = pairingID;
              break;
            }
          }
        }
        replyQueue->async([block, found] { block(found); });
      });
}
