#pragma once

#include "platform/runtime/proto_record.h"

// Asks the peer to end the pairing named by its advertised name.
class VKPBDeviceWillUnpairRequest final
    : public platform::proto::RecordBase<VKPBDeviceWillUnpairRequest> {
  VK_PROTO_RECORD(VKPBDeviceWillUnpairRequest)
  VK_PROTO_STRING(advertisedName, AdvertisedName)
  VK_PROTO_OPTIONAL(bool, shouldObliterate, ShouldObliterate, 0)
  VK_PROTO_OPTIONAL(int32_t, pairingFailureCode, PairingFailureCode, 1)
  VK_PROTO_STRING(abortReason, AbortReason)
  VK_PROTO_OPTIONAL(bool, shouldBrick, ShouldBrick, 2)
  VK_PROTO_OPTIONAL(bool, shouldPreserveESim, ShouldPreserveESim, 3)

 public:
  static constexpr auto fields() {
    using S = VKPBDeviceWillUnpairRequest;
    using namespace platform::proto;
    return std::make_tuple(
        requiredField<&S::_advertisedName>(1, "advertisedName"),
        field<&S::_shouldObliterate>(2, "shouldObliterate", 0),
        field<&S::_pairingFailureCode>(3, "pairingFailureCode", 1),
        field<&S::_abortReason>(4, "abortReason"),
        field<&S::_shouldBrick>(5, "shouldBrick", 2),
        field<&S::_shouldPreserveESim>(6, "shouldPreserveESim", 3));
  }
};
