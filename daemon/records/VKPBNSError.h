#pragma once

#include "platform/runtime/proto_record.h"

// An error carried in a response: code and domain.
class VKPBNSError final : public platform::proto::RecordBase<VKPBNSError> {
  VK_PROTO_RECORD(VKPBNSError)
  VK_PROTO_OPTIONAL(int64_t, code, Code, 0)
  VK_PROTO_STRING(domain, Domain)

 public:
  static constexpr auto fields() {
    using S = VKPBNSError;
    using namespace platform::proto;
    return std::make_tuple(
        field<&S::_code>(1, "code", 0),
        field<&S::_domain>(2, "domain"));
  }
};
