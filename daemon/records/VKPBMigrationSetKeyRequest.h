#pragma once

#include "platform/runtime/proto_record.h"

// The migration key pushed by the phone, with its revision.
#define VKPB_MIGRATION_SET_KEY_REQUEST_FIELDS(F) \
  F(SECRET_BYTES, 1, key, Key)                   \
  F(OPTIONAL, 2, int32_t, revision, Revision, 0)
class VKPBMigrationSetKeyRequest final
    : public platform::proto::RecordBase<VKPBMigrationSetKeyRequest> {
  VK_PROTO_RECORD_FIELDS(VKPBMigrationSetKeyRequest, VKPB_MIGRATION_SET_KEY_REQUEST_FIELDS)
};
