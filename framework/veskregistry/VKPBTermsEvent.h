#pragma once

#include "platform/runtime/proto_record.h"

// A terms-acknowledgement event as it travels between watch and phone.
// Field layout: docs/property-records.md.
#define VKPB_TERMS_EVENT_FIELDS(F)                                             \
  F(STRING, 1, termsText, TermsText)                                           \
  F(OPTIONAL, 2, int64_t, eventType, EventType, 0)                             \
  /* Seconds since 2001-01-01 00:00:00 UTC. */                                 \
  F(OPTIONAL, 3, double, eventDate, EventDate, 1)                              \
  F(STRING, 4, acknowledgedDeviceName, AcknowledgedDeviceName)                 \
  F(STRING, 5, acknowledgedDeviceSerialNumber, AcknowledgedDeviceSerialNumber) \
  F(STRING, 6, displayDeviceName, DisplayDeviceName)                           \
  F(STRING, 7, displayDeviceSerialNumber, DisplayDeviceSerialNumber)
class VKPBTermsEvent final : public platform::proto::RecordBase<VKPBTermsEvent> {
  VK_PROTO_RECORD_FIELDS(VKPBTermsEvent, VKPB_TERMS_EVENT_FIELDS)
};

// Reads a terms event's fields from `reader` into `self`; false on malformed input.
bool VKPBTermsEventReadFrom(VKPBTermsEvent& self, platform::proto::Reader& reader);
