#pragma once

#include "framework/veskregistry/VKPBPropertyValue.h"
#include "platform/runtime/proto_record.h"

// One device property as it travels between watch and phone: its name and value.
// Field layout: docs/property-records.md.
class VKPBProperty final : public platform::proto::RecordBase<VKPBProperty> {
  VK_PROTO_RECORD(VKPBProperty)
  VK_PROTO_STRING(name, Name)
  VK_PROTO_MESSAGE(VKPBPropertyValue, value, Value)

 public:
  static constexpr auto fields() {
    using S = VKPBProperty;
    using platform::proto::field;
    return std::make_tuple(field<&S::_name>(1, "name"), field<&S::_value>(2, "value"));
  }
};

// Reads a property's fields from `reader` into `self`; false on malformed input.
bool VKPBPropertyReadFrom(VKPBProperty& self, platform::proto::Reader& reader);
