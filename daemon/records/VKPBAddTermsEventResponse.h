#pragma once

#include "platform/runtime/proto_record.h"
#include "daemon/records/VKPBNSError.h"

// Result of recording a terms event; error present on failure.
#define VKPB_ADD_TERMS_EVENT_RESPONSE_FIELDS(F) \
  F(MESSAGE, 1, VKPBNSError, error, Error)
class VKPBAddTermsEventResponse final
    : public platform::proto::RecordBase<VKPBAddTermsEventResponse> {
  VK_PROTO_RECORD_FIELDS(VKPBAddTermsEventResponse, VKPB_ADD_TERMS_EVENT_RESPONSE_FIELDS)
};
