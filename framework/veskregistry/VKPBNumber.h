#pragma once

#include "platform/runtime/proto_record.h"

// A number of a property value: one value field, and the flags that restore the width
// and signedness it was packed from. Field layout: docs/property-records.md.
#define VKPB_NUMBER_FIELDS(F)                                                \
  F(OPTIONAL, 1, int32_t, int32Value, Int32Value, 0)                         \
  F(OPTIONAL, 2, int64_t, int64Value, Int64Value, 1)                         \
  F(OPTIONAL, 3, bool, boolValue, BoolValue, 2)                              \
  F(OPTIONAL, 4, float, floatValue, FloatValue, 3)                           \
  F(OPTIONAL, 5, double, doubleValue, DoubleValue, 4)                        \
  F(OPTIONAL, 6, bool, isUnsigned, IsUnsigned, 5)                            \
  /* Present and true: 16-bit; present and false: 8-bit; absent: neither. */ \
  F(OPTIONAL, 7, bool, isShortOrChar, IsShortOrChar, 6)
class VKPBNumber final : public platform::proto::RecordBase<VKPBNumber> {
  VK_PROTO_RECORD_FIELDS(VKPBNumber, VKPB_NUMBER_FIELDS)
};
