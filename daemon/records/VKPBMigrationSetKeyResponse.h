/*
 * Has the same single errorCode field as VKPBMigrationResponse, yet is a distinct type that cannot
 * stand in for it.
 */
#pragma once

#include "platform/runtime/proto_record.h"

// Result of a set-key request.
#define VKPB_MIGRATION_SET_KEY_RESPONSE_FIELDS(F)  \
  F(OPTIONAL, 1, int32_t, errorCode, ErrorCode, 0)
class VKPBMigrationSetKeyResponse final
    : public platform::proto::RecordBase<VKPBMigrationSetKeyResponse> {
  VK_PROTO_RECORD_FIELDS(VKPBMigrationSetKeyResponse, VKPB_MIGRATION_SET_KEY_RESPONSE_FIELDS)
};
