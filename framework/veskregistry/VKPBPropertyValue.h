#pragma once

#include "framework/veskregistry/VKPBNumber.h"
#include "framework/veskregistry/VKPBSize.h"
#include "platform/runtime/proto_record.h"

// One property value. At most one value field is set; a list holds the elements of an
// array, a set (`isSet`) or a dictionary (each element carries its `dictionaryKey`).
// Field layout: docs/property-records.md.
class VKPBPropertyValue final : public platform::proto::RecordBase<VKPBPropertyValue> {
  VK_PROTO_RECORD(VKPBPropertyValue)
  VK_PROTO_MESSAGE(VKPBNumber, numberValue, NumberValue)
  VK_PROTO_MESSAGE(VKPBSize, sizeValue, SizeValue)
  VK_PROTO_STRING(stringValue, StringValue)
  VK_PROTO_BYTES(uUIDValue, UUIDValue)
  VK_PROTO_BYTES(dataValue, DataValue)
  VK_PROTO_REPEATED(VKPBPropertyValue, arrayValues, ArrayValues)
  VK_PROTO_OPTIONAL(bool, isSet, IsSet, 0)
  VK_PROTO_MESSAGE(VKPBPropertyValue, dictionaryKey, DictionaryKey)

 public:
  static constexpr auto fields() {
    using S = VKPBPropertyValue;
    using platform::proto::field;
    return std::make_tuple(field<&S::_numberValue>(1, "numberValue"),
                           field<&S::_sizeValue>(2, "sizeValue"),
                           field<&S::_stringValue>(3, "stringValue"),
                           field<&S::_uUIDValue>(4, "uUIDValue"),
                           field<&S::_dataValue>(5, "dataValue"),
                           field<&S::_arrayValues>(6, "arrayValues"),
                           field<&S::_isSet>(7, "isSet", 0),
                           field<&S::_dictionaryKey>(8, "dictionaryKey"));
  }
};
