#pragma once

#include "platform/runtime/proto_record.h"

// One encrypted migration payload: its salt and the ciphertext with digest.
#define VKPBBT_MIGRATION_CIPHERTEXT_FIELDS(F) \
  F(BYTES, 1, salt, Salt)                     \
  F(BYTES, 2, ciphertext, Ciphertext)
class VKPBBTMigrationCiphertext final
    : public platform::proto::RecordBase<VKPBBTMigrationCiphertext> {
  VK_PROTO_RECORD_FIELDS(VKPBBTMigrationCiphertext, VKPBBT_MIGRATION_CIPHERTEXT_FIELDS)
};
