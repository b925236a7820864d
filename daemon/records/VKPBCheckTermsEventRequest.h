#pragma once

#include "platform/runtime/proto_record.h"
#include "framework/veskregistry/VKPBTermsEvent.h"

// A terms-acknowledgement event to look up.
class VKPBCheckTermsEventRequest final
    : public platform::proto::RecordBase<VKPBCheckTermsEventRequest> {
  VK_PROTO_RECORD(VKPBCheckTermsEventRequest)
  VK_PROTO_MESSAGE(VKPBTermsEvent, event, Event)

 public:
  static constexpr auto fields() {
    using S = VKPBCheckTermsEventRequest;
    using namespace platform::proto;
    return std::make_tuple(
        field<&S::_event>(1, "event"));
  }
};
