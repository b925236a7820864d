#pragma once

#include "platform/runtime/proto_record.h"

// The challenge sent back, with the new phone's name encrypted.
#define VKPBBT_MIGRATION_CHALLENGE_WRITE_FIELDS(F)    \
  F(BYTES, 1, challenge, Challenge)                   \
  F(BYTES, 2, encryptedPhoneName, EncryptedPhoneName)
class VKPBBTMigrationChallengeWrite final
    : public platform::proto::RecordBase<VKPBBTMigrationChallengeWrite> {
  VK_PROTO_RECORD_FIELDS(VKPBBTMigrationChallengeWrite, VKPBBT_MIGRATION_CHALLENGE_WRITE_FIELDS)
};
