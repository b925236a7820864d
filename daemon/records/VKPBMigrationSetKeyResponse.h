#pragma once

#include "platform/runtime/proto_record.h"

// Result of a set-key request.
class VKPBMigrationSetKeyResponse final
    : public platform::proto::RecordBase<VKPBMigrationSetKeyResponse> {
  VK_PROTO_RECORD(VKPBMigrationSetKeyResponse)
  VK_PROTO_OPTIONAL(int32_t, errorCode, ErrorCode, 0)

 public:
  static constexpr auto fields() {
    using S = VKPBMigrationSetKeyResponse;
    using namespace platform::proto;
    return std::make_tuple(
        field<&S::_errorCode>(1, "errorCode", 0));
  }
};
