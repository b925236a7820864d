#pragma once

#include "platform/runtime/proto_record.h"

// Starts a migration, or cancels it when shouldCancel is true.
#define VKPB_MIGRATION_REQUEST_FIELDS(F)              \
  F(OPTIONAL, 1, bool, shouldCancel, ShouldCancel, 0)
class VKPBMigrationRequest final : public platform::proto::RecordBase<VKPBMigrationRequest> {
  VK_PROTO_RECORD_FIELDS(VKPBMigrationRequest, VKPB_MIGRATION_REQUEST_FIELDS)
};
