/*
 * Pairs a key of kind SECRET_BYTES with an optional int32_t keyVersion, so both are stored in one
 * record.
 */
#pragma once

#include "platform/runtime/proto_record.h"

// A migration key as the keychain stores it.
#define VKPB_MIGRATION_KEY_FOR_KEYCHAIN_FIELDS(F)    \
  F(SECRET_BYTES, 1, key, Key)                       \
  F(OPTIONAL, 2, int32_t, keyVersion, KeyVersion, 0)
class VKPBMigrationKeyForKeychain final
    : public platform::proto::RecordBase<VKPBMigrationKeyForKeychain> {
  VK_PROTO_RECORD_FIELDS(VKPBMigrationKeyForKeychain, VKPB_MIGRATION_KEY_FOR_KEYCHAIN_FIELDS)
};
