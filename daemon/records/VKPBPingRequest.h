#pragma once

#include "platform/runtime/proto_record.h"

// A ping; the payload pads the record to the requested size.
#define VKPB_PING_REQUEST_FIELDS(F)                                 \
  F(REQUIRED, 1, int32_t, responseMXRPriority, ResponseMXRPriority) \
  F(REQUIRED, 2, double, timeout, Timeout)                          \
  F(REQUIRED, 3, int32_t, pingType, PingType)                       \
  F(BYTES, 4, payload, Payload)
class VKPBPingRequest final : public platform::proto::RecordBase<VKPBPingRequest> {
  VK_PROTO_RECORD_FIELDS(VKPBPingRequest, VKPB_PING_REQUEST_FIELDS)
};
