#pragma once

#include "platform/runtime/proto_record.h"
#include "daemon/records/VKPBNSError.h"

// Whether a terms event was acknowledged; error present on failure.
#define VKPB_CHECK_TERMS_EVENT_RESPONSE_FIELDS(F)     \
  F(OPTIONAL, 1, bool, acknowledged, Acknowledged, 0) \
  F(MESSAGE, 2, VKPBNSError, error, Error)
class VKPBCheckTermsEventResponse final
    : public platform::proto::RecordBase<VKPBCheckTermsEventResponse> {
  VK_PROTO_RECORD_FIELDS(VKPBCheckTermsEventResponse, VKPB_CHECK_TERMS_EVENT_RESPONSE_FIELDS)
};
