#pragma once

#include "platform/runtime/proto_record.h"
#include "framework/veskregistry/VKPBTermsEvent.h"

// A terms-acknowledgement event to record.
class VKPBAddTermsEventRequest final
    : public platform::proto::RecordBase<VKPBAddTermsEventRequest> {
  VK_PROTO_RECORD(VKPBAddTermsEventRequest)
  VK_PROTO_MESSAGE(VKPBTermsEvent, event, Event)

 public:
  static constexpr auto fields() {
    using S = VKPBAddTermsEventRequest;
    using namespace platform::proto;
    return std::make_tuple(
        field<&S::_event>(1, "event"));
  }
};
