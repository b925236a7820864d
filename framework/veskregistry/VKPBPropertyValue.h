#pragma once

#include "framework/veskregistry/VKPBNumber.h"
#include "framework/veskregistry/VKPBSize.h"
#include "platform/runtime/proto_record.h"

// One property value. At most one value field is set; a list holds the elements of an
// array, a set (`isSet`) or a dictionary (each element carries its `dictionaryKey`).
// Field layout: docs/property-records.md.
#define VKPB_PROPERTY_VALUE_FIELDS(F)                            \
  F(MESSAGE, 1, VKPBNumber, numberValue, NumberValue)            \
  F(MESSAGE, 2, VKPBSize, sizeValue, SizeValue)                  \
  F(STRING, 3, stringValue, StringValue)                         \
  F(BYTES, 4, uUIDValue, UUIDValue)                              \
  F(BYTES, 5, dataValue, DataValue)                              \
  F(REPEATED, 6, VKPBPropertyValue, arrayValues, ArrayValues)    \
  F(OPTIONAL, 7, bool, isSet, IsSet, 0)                          \
  F(MESSAGE, 8, VKPBPropertyValue, dictionaryKey, DictionaryKey)
class VKPBPropertyValue final : public platform::proto::RecordBase<VKPBPropertyValue> {
  VK_PROTO_RECORD_FIELDS(VKPBPropertyValue, VKPB_PROPERTY_VALUE_FIELDS)
};
