#pragma once

#include "platform/runtime/proto_record.h"

// A number of a property value: one value field, and the flags that restore the width
// and signedness it was packed from. Field layout: docs/property-records.md.
class VKPBNumber final : public platform::proto::RecordBase<VKPBNumber> {
  VK_PROTO_RECORD(VKPBNumber)
  VK_PROTO_OPTIONAL(int32_t, int32Value, Int32Value, 0)
  VK_PROTO_OPTIONAL(int64_t, int64Value, Int64Value, 1)
  VK_PROTO_OPTIONAL(bool, boolValue, BoolValue, 2)
  VK_PROTO_OPTIONAL(float, floatValue, FloatValue, 3)
  VK_PROTO_OPTIONAL(double, doubleValue, DoubleValue, 4)
  VK_PROTO_OPTIONAL(bool, isUnsigned, IsUnsigned, 5)
  // Present and true: 16-bit; present and false: 8-bit; absent: neither.
  VK_PROTO_OPTIONAL(bool, isShortOrChar, IsShortOrChar, 6)

 public:
  static constexpr auto fields() {
    using S = VKPBNumber;
    using platform::proto::field;
    return std::make_tuple(field<&S::_int32Value>(1, "int32Value", 0),
                           field<&S::_int64Value>(2, "int64Value", 1),
                           field<&S::_boolValue>(3, "boolValue", 2),
                           field<&S::_floatValue>(4, "floatValue", 3),
                           field<&S::_doubleValue>(5, "doubleValue", 4),
                           field<&S::_isUnsigned>(6, "isUnsigned", 5),
                           field<&S::_isShortOrChar>(7, "isShortOrChar", 6));
  }
};
