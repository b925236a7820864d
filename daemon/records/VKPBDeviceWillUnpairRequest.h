/*
 * Defines a request whose advertisedName has the kind ALWAYS_STRING, unlike abortReason, a plain
 * STRING.
 */
#pragma once

#include "platform/runtime/proto_record.h"

// Asks the peer to end the pairing named by its advertised name.
#define VKPB_DEVICE_WILL_UNPAIR_REQUEST_FIELDS(F)                    \
  F(ALWAYS_STRING, 1, advertisedName, AdvertisedName)                \
  F(OPTIONAL, 2, bool, shouldObliterate, ShouldObliterate, 0)        \
  F(OPTIONAL, 3, int32_t, pairingFailureCode, PairingFailureCode, 1) \
  F(STRING, 4, abortReason, AbortReason)                             \
  F(OPTIONAL, 5, bool, shouldBrick, ShouldBrick, 2)                  \
  F(OPTIONAL, 6, bool, shouldPreserveESim, ShouldPreserveESim, 3)
// The OPTIONAL entries close with 0 to 3 in list order; abortReason has no such number, so
// shouldBrick is entry 5 but closes with 2.
class VKPBDeviceWillUnpairRequest final
    : public platform::proto::RecordBase<VKPBDeviceWillUnpairRequest> {
  VK_PROTO_RECORD_FIELDS(VKPBDeviceWillUnpairRequest, VKPB_DEVICE_WILL_UNPAIR_REQUEST_FIELDS)
};
