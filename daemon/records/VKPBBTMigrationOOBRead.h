#pragma once

#include "platform/runtime/proto_record.h"

// The out-of-band key and challenge served to a migrating phone, or an error.
class VKPBBTMigrationOOBRead final : public platform::proto::RecordBase<VKPBBTMigrationOOBRead> {
  VK_PROTO_RECORD(VKPBBTMigrationOOBRead)
  VK_PROTO_BYTES(oobKey, OobKey)
  VK_PROTO_BYTES(challenge, Challenge)
  VK_PROTO_OPTIONAL(int32_t, errorCode, ErrorCode, 0)
  VK_PROTO_OPTIONAL(bool, errorIsFatal, ErrorIsFatal, 1)

 public:
  static constexpr auto fields() {
    using S = VKPBBTMigrationOOBRead;
    using namespace platform::proto;
    return std::make_tuple(
        secretField<&S::_oobKey>(1, "oobKey"),
        field<&S::_challenge>(2, "challenge"),
        field<&S::_errorCode>(3, "errorCode", 0),
        field<&S::_errorIsFatal>(4, "errorIsFatal", 1));
  }
};
