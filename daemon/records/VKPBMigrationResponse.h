#pragma once

#include "platform/runtime/proto_record.h"

// Result of a migration request.
class VKPBMigrationResponse final : public platform::proto::RecordBase<VKPBMigrationResponse> {
  VK_PROTO_RECORD(VKPBMigrationResponse)
  VK_PROTO_OPTIONAL(int32_t, errorCode, ErrorCode, 0)

 public:
  static constexpr auto fields() {
    using S = VKPBMigrationResponse;
    using namespace platform::proto;
    return std::make_tuple(
        field<&S::_errorCode>(1, "errorCode", 0));
  }
};
