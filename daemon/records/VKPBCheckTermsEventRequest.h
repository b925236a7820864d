/*
 * Carries a VKPBTermsEvent as its single field, the same layout as VKPBAddTermsEventRequest but a
 * separate C++ type.
 */
#pragma once

#include "platform/runtime/proto_record.h"
#include "framework/veskregistry/VKPBTermsEvent.h"

// A terms-acknowledgement event to look up.
#define VKPB_CHECK_TERMS_EVENT_REQUEST_FIELDS(F) \
  F(MESSAGE, 1, VKPBTermsEvent, event, Event)
class VKPBCheckTermsEventRequest final
    : public platform::proto::RecordBase<VKPBCheckTermsEventRequest> {
  VK_PROTO_RECORD_FIELDS(VKPBCheckTermsEventRequest, VKPB_CHECK_TERMS_EVENT_REQUEST_FIELDS)
};
