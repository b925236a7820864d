#pragma once

#include <memory>

#include "daemon/core/VKTermsAcknowledgementRegistryService.h"
#include "framework/veskregistry/VKRegistryServer.h"
#include "platform/dispatch/queue.h"

// The terms service's registry lookups, answered from the registry: the daemon object
// hands these calls here. Reads run in the registry's asynchronous read blocks; the
// blocks are called once, asynchronously, on `replyQueue` (the registry daemon queue).
class VKTermsRegistryLookups : public VKTermsAcknowledgementRegistryServiceDelegate {
 public:
  VKTermsRegistryLookups(std::shared_ptr<VKRegistryServer> registry, platform::DispatchQueueRef replyQueue);

  // The record of the pairing ID and the secure values it references; none for an
  // unknown (or no) pairing ID. Secure values are none before the first unlock.
  void termsAcknowledgementServiceGetDeviceMirrorFromDeviceID_block(const std::optional<platform::UUID>& pairingID,
                                                                    DeviceMirrorBlock block) override;
  // The first pairing ID whose record has this Bluetooth identifier, or none.
  void termsAcknowledgementServiceGetVKIDFromBTID_block(const platform::UUID& bluetoothID,
                                                        PairingIDBlock block) override;

 private:
  std::weak_ptr<VKRegistryServer> registry_;
  platform::DispatchQueueRef replyQueue_;
};
