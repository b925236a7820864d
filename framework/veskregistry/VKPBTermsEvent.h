#pragma once

#include "platform/runtime/proto_record.h"

// A terms-acknowledgement event as it travels between watch and phone.
// Field layout: docs/property-records.md.
class VKPBTermsEvent final : public platform::proto::RecordBase<VKPBTermsEvent> {
  VK_PROTO_RECORD(VKPBTermsEvent)
  VK_PROTO_STRING(termsText, TermsText)
  VK_PROTO_OPTIONAL(int64_t, eventType, EventType, 0)
  // Seconds since 2001-01-01 00:00:00 UTC.
  VK_PROTO_OPTIONAL(double, eventDate, EventDate, 1)
  VK_PROTO_STRING(acknowledgedDeviceName, AcknowledgedDeviceName)
  VK_PROTO_STRING(acknowledgedDeviceSerialNumber, AcknowledgedDeviceSerialNumber)
  VK_PROTO_STRING(displayDeviceName, DisplayDeviceName)
  VK_PROTO_STRING(displayDeviceSerialNumber, DisplayDeviceSerialNumber)

 public:
  static constexpr auto fields() {
    using S = VKPBTermsEvent;
    using platform::proto::field;
    return std::make_tuple(
        field<&S::_termsText>(1, "termsText"), field<&S::_eventType>(2, "eventType", 0),
        field<&S::_eventDate>(3, "eventDate", 1),
        field<&S::_acknowledgedDeviceName>(4, "acknowledgedDeviceName"),
        field<&S::_acknowledgedDeviceSerialNumber>(5, "acknowledgedDeviceSerialNumber"),
        field<&S::_displayDeviceName>(6, "displayDeviceName"),
        field<&S::_displayDeviceSerialNumber>(7, "displayDeviceSerialNumber"));
  }
};

// Reads a terms event's fields from `reader` into `self`; false on malformed input.
bool VKPBTermsEventReadFrom(VKPBTermsEvent& self, platform::proto::Reader& reader);
