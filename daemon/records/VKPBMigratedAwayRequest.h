#pragma once

#include "platform/runtime/proto_record.h"

// Tells the peer that the watch has left the pairing with this advertised name.
#define VKPB_MIGRATED_AWAY_REQUEST_FIELDS(F)   \
  F(STRING, 1, advertisedName, AdvertisedName)
class VKPBMigratedAwayRequest final : public platform::proto::RecordBase<VKPBMigratedAwayRequest> {
  VK_PROTO_RECORD_FIELDS(VKPBMigratedAwayRequest, VKPB_MIGRATED_AWAY_REQUEST_FIELDS)
};
