#pragma once

#include "platform/runtime/proto_record.h"

// An error carried in a response: code and domain.
#define VKPBNS_ERROR_FIELDS(F)           \
  F(OPTIONAL, 1, int64_t, code, Code, 0) \
  F(STRING, 2, domain, Domain)
class VKPBNSError final : public platform::proto::RecordBase<VKPBNSError> {
  VK_PROTO_RECORD_FIELDS(VKPBNSError, VKPBNS_ERROR_FIELDS)
};
