#pragma once

#include "platform/runtime/proto_record.h"

// Answer to a ping: the answerer's clock, seconds since 2001-01-01 00:00:00 UTC.
#define VKPB_PING_RESPONSE_FIELDS(F)                 \
  F(REQUIRED, 1, double, responseDate, ResponseDate) \
  F(BYTES, 2, payload, Payload)
class VKPBPingResponse final : public platform::proto::RecordBase<VKPBPingResponse> {
  VK_PROTO_RECORD_FIELDS(VKPBPingResponse, VKPB_PING_RESPONSE_FIELDS)
};
