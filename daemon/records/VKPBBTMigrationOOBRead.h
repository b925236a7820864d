#pragma once

#include "platform/runtime/proto_record.h"

// The out-of-band key and challenge served to a migrating phone, or an error.
#define VKPBBT_MIGRATION_OOB_READ_FIELDS(F)           \
  F(SECRET_BYTES, 1, oobKey, OobKey)                  \
  F(BYTES, 2, challenge, Challenge)                   \
  F(OPTIONAL, 3, int32_t, errorCode, ErrorCode, 0)    \
  F(OPTIONAL, 4, bool, errorIsFatal, ErrorIsFatal, 1)
class VKPBBTMigrationOOBRead final : public platform::proto::RecordBase<VKPBBTMigrationOOBRead> {
  VK_PROTO_RECORD_FIELDS(VKPBBTMigrationOOBRead, VKPBBT_MIGRATION_OOB_READ_FIELDS)
};
