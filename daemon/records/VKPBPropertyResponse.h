#pragma once

#include "platform/runtime/proto_record.h"
#include "framework/veskregistry/VKPBProperty.h"

// The complete property set.
class VKPBPropertyResponse final : public platform::proto::RecordBase<VKPBPropertyResponse> {
  VK_PROTO_RECORD(VKPBPropertyResponse)
  VK_PROTO_REPEATED(VKPBProperty, properties, Properties)

 public:
  static constexpr auto fields() {
    using S = VKPBPropertyResponse;
    using namespace platform::proto;
    return std::make_tuple(
        field<&S::_properties>(1, "properties"));
  }
};
