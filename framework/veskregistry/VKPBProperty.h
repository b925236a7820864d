#pragma once

#include "framework/veskregistry/VKPBPropertyValue.h"
#include "platform/runtime/proto_record.h"

// One device property as it travels between watch and phone: its name and value.
// Field layout: docs/property-records.md.
#define VKPB_PROPERTY_FIELDS(F)                  \
  F(STRING, 1, name, Name)                       \
  F(MESSAGE, 2, VKPBPropertyValue, value, Value)
class VKPBProperty final : public platform::proto::RecordBase<VKPBProperty> {
  VK_PROTO_RECORD_FIELDS(VKPBProperty, VKPB_PROPERTY_FIELDS)
};

// Reads a property's fields from `reader` into `self`; false on malformed input.
bool VKPBPropertyReadFrom(VKPBProperty& self, platform::proto::Reader& reader);
