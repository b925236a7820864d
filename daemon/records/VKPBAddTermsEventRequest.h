/*
 * Wraps a VKPBTermsEvent in a request with one field; the MESSAGE entry names that type, hence the
 * include of its header.
 */
#pragma once

#include "platform/runtime/proto_record.h"
#include "framework/veskregistry/VKPBTermsEvent.h"

// A terms-acknowledgement event to record.
#define VKPB_ADD_TERMS_EVENT_REQUEST_FIELDS(F) \
  F(MESSAGE, 1, VKPBTermsEvent, event, Event)
class VKPBAddTermsEventRequest final
    : public platform::proto::RecordBase<VKPBAddTermsEventRequest> {
  VK_PROTO_RECORD_FIELDS(VKPBAddTermsEventRequest, VKPB_ADD_TERMS_EVENT_REQUEST_FIELDS)
};
