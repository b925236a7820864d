#pragma once

#include "platform/runtime/proto_record.h"

// Migration completion status (an unsigned 32-bit value to both ends).
#define VKPB_WATCH_MIGRATION_COMPLETION_REQUEST_FIELDS(F) \
  F(OPTIONAL, 1, int32_t, status, Status, 0)
class VKPBWatchMigrationCompletionRequest final
    : public platform::proto::RecordBase<VKPBWatchMigrationCompletionRequest> {
  VK_PROTO_RECORD_FIELDS(VKPBWatchMigrationCompletionRequest, VKPB_WATCH_MIGRATION_COMPLETION_REQUEST_FIELDS)
};
