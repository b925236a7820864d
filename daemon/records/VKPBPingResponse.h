#pragma once

#include "platform/runtime/proto_record.h"

// Answer to a ping: the answerer's clock, seconds since 2001-01-01 00:00:00 UTC.
class VKPBPingResponse final : public platform::proto::RecordBase<VKPBPingResponse> {
  VK_PROTO_RECORD(VKPBPingResponse)
  VK_PROTO_REQUIRED(double, responseDate, ResponseDate)
  VK_PROTO_BYTES(payload, Payload)

 public:
  static constexpr auto fields() {
    using S = VKPBPingResponse;
    using namespace platform::proto;
    return std::make_tuple(
        field<&S::_responseDate>(1, "responseDate"),
        field<&S::_payload>(2, "payload"));
  }
};
