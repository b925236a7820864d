#pragma once

#include "platform/runtime/proto_record.h"

// A ping; the payload pads the record to the requested size.
class VKPBPingRequest final : public platform::proto::RecordBase<VKPBPingRequest> {
  VK_PROTO_RECORD(VKPBPingRequest)
  VK_PROTO_REQUIRED(int32_t, responseMXRPriority, ResponseMXRPriority)
  VK_PROTO_REQUIRED(double, timeout, Timeout)
  VK_PROTO_REQUIRED(int32_t, pingType, PingType)
  VK_PROTO_BYTES(payload, Payload)

 public:
  static constexpr auto fields() {
    using S = VKPBPingRequest;
    using namespace platform::proto;
    return std::make_tuple(
        field<&S::_responseMXRPriority>(1, "responseMXRPriority"),
        field<&S::_timeout>(2, "timeout"),
        field<&S::_pingType>(3, "pingType"),
        field<&S::_payload>(4, "payload"));
  }
};
