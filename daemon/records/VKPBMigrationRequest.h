#pragma once

#include "platform/runtime/proto_record.h"

// Starts a migration, or cancels it when shouldCancel is true.
class VKPBMigrationRequest final : public platform::proto::RecordBase<VKPBMigrationRequest> {
  VK_PROTO_RECORD(VKPBMigrationRequest)
  VK_PROTO_OPTIONAL(bool, shouldCancel, ShouldCancel, 0)

 public:
  static constexpr auto fields() {
    using S = VKPBMigrationRequest;
    using namespace platform::proto;
    return std::make_tuple(
        field<&S::_shouldCancel>(1, "shouldCancel", 0));
  }
};
