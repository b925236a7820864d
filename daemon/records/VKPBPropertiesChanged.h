#pragma once

#include "platform/runtime/proto_record.h"
#include "framework/veskregistry/VKPBProperty.h"

// Changed properties, or the complete set when thisIsAllOfThem.
class VKPBPropertiesChanged final : public platform::proto::RecordBase<VKPBPropertiesChanged> {
  VK_PROTO_RECORD(VKPBPropertiesChanged)
  VK_PROTO_REQUIRED(bool, thisIsAllOfThem, ThisIsAllOfThem)
  VK_PROTO_REPEATED(VKPBProperty, properties, Properties)
  VK_PROTO_OPTIONAL(double, bornOn, BornOn, 0)

 public:
  static constexpr auto fields() {
    using S = VKPBPropertiesChanged;
    using namespace platform::proto;
    return std::make_tuple(
        field<&S::_thisIsAllOfThem>(1, "thisIsAllOfThem"),
        field<&S::_properties>(2, "properties"),
        field<&S::_bornOn>(3, "bornOn", 0));
  }
};
