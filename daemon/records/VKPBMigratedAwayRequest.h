#pragma once

#include "platform/runtime/proto_record.h"

// Tells the peer that the watch has left the pairing with this advertised name.
class VKPBMigratedAwayRequest final : public platform::proto::RecordBase<VKPBMigratedAwayRequest> {
  VK_PROTO_RECORD(VKPBMigratedAwayRequest)
  VK_PROTO_STRING(advertisedName, AdvertisedName)

 public:
  static constexpr auto fields() {
    using S = VKPBMigratedAwayRequest;
    using namespace platform::proto;
    return std::make_tuple(
        field<&S::_advertisedName>(1, "advertisedName"));
  }
};
