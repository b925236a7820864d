#pragma once

#include "platform/runtime/proto_record.h"

// The migration key pushed by the phone, with its revision.
class VKPBMigrationSetKeyRequest final
    : public platform::proto::RecordBase<VKPBMigrationSetKeyRequest> {
  VK_PROTO_RECORD(VKPBMigrationSetKeyRequest)
  VK_PROTO_BYTES(key, Key)
  VK_PROTO_OPTIONAL(int32_t, revision, Revision, 0)

 public:
  static constexpr auto fields() {
    using S = VKPBMigrationSetKeyRequest;
    using namespace platform::proto;
    return std::make_tuple(
        secretField<&S::_key>(1, "key"),
        field<&S::_revision>(2, "revision", 0));
  }
};
