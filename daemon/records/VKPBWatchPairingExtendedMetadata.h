#pragma once

#include "platform/runtime/proto_record.h"

// The watch's pairing metadata, served on a characteristic read.
class VKPBWatchPairingExtendedMetadata final
    : public platform::proto::RecordBase<VKPBWatchPairingExtendedMetadata> {
  VK_PROTO_RECORD(VKPBWatchPairingExtendedMetadata)
  VK_PROTO_STRING(productType, ProductType)
  VK_PROTO_OPTIONAL(int32_t, chipID, ChipID, 0)
  VK_PROTO_OPTIONAL(bool, postFailsafeObliteration, PostFailsafeObliteration, 1)

 public:
  static constexpr auto fields() {
    using S = VKPBWatchPairingExtendedMetadata;
    using namespace platform::proto;
    return std::make_tuple(
        field<&S::_productType>(1, "productType"),
        field<&S::_chipID>(2, "chipID", 0),
        field<&S::_postFailsafeObliteration>(3, "postFailsafeObliteration", 1));
  }
};
