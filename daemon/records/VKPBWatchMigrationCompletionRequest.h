#pragma once

#include "platform/runtime/proto_record.h"

// Migration completion status (an unsigned 32-bit value to both ends).
class VKPBWatchMigrationCompletionRequest final
    : public platform::proto::RecordBase<VKPBWatchMigrationCompletionRequest> {
  VK_PROTO_RECORD(VKPBWatchMigrationCompletionRequest)
  VK_PROTO_OPTIONAL(int32_t, status, Status, 0)

 public:
  static constexpr auto fields() {
    using S = VKPBWatchMigrationCompletionRequest;
    using namespace platform::proto;
    return std::make_tuple(
        field<&S::_status>(1, "status", 0));
  }
};
