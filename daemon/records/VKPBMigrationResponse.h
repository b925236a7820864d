/*
 * Reports the outcome as a single signed errorCode, which is OPTIONAL and so need not be set.
 */
#pragma once

#include "platform/runtime/proto_record.h"

// Result of a migration request.
#define VKPB_MIGRATION_RESPONSE_FIELDS(F)          \
  F(OPTIONAL, 1, int32_t, errorCode, ErrorCode, 0)
class VKPBMigrationResponse final : public platform::proto::RecordBase<VKPBMigrationResponse> {
  VK_PROTO_RECORD_FIELDS(VKPBMigrationResponse, VKPB_MIGRATION_RESPONSE_FIELDS)
};
