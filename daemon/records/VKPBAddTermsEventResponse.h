#pragma once

#include "platform/runtime/proto_record.h"
#include "daemon/records/VKPBNSError.h"

// Result of recording a terms event; error present on failure.
class VKPBAddTermsEventResponse final
    : public platform::proto::RecordBase<VKPBAddTermsEventResponse> {
  VK_PROTO_RECORD(VKPBAddTermsEventResponse)
  VK_PROTO_MESSAGE(VKPBNSError, error, Error)

 public:
  static constexpr auto fields() {
    using S = VKPBAddTermsEventResponse;
    using namespace platform::proto;
    return std::make_tuple(
        field<&S::_error>(1, "error"));
  }
};
