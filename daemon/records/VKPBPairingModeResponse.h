#pragma once

#include "platform/runtime/proto_record.h"

// Answer to a pairing-mode request.
class VKPBPairingModeResponse final : public platform::proto::RecordBase<VKPBPairingModeResponse> {
  VK_PROTO_RECORD(VKPBPairingModeResponse)
  VK_PROTO_REQUIRED(bool, success, Success)

 public:
  static constexpr auto fields() {
    using S = VKPBPairingModeResponse;
    using namespace platform::proto;
    return std::make_tuple(
        field<&S::_success>(1, "success"));
  }
};
