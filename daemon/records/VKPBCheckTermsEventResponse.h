#pragma once

#include "platform/runtime/proto_record.h"
#include "daemon/records/VKPBNSError.h"

// Whether a terms event was acknowledged; error present on failure.
class VKPBCheckTermsEventResponse final
    : public platform::proto::RecordBase<VKPBCheckTermsEventResponse> {
  VK_PROTO_RECORD(VKPBCheckTermsEventResponse)
  VK_PROTO_OPTIONAL(bool, acknowledged, Acknowledged, 0)
  VK_PROTO_MESSAGE(VKPBNSError, error, Error)

 public:
  static constexpr auto fields() {
    using S = VKPBCheckTermsEventResponse;
    using namespace platform::proto;
    return std::make_tuple(
        field<&S::_acknowledged>(1, "acknowledged", 0),
        field<&S::_error>(2, "error"));
  }
};
