/*
 * Declares a record of three independently present fields, so an index or time explicitly set to
 * zero is encoded and differs from an unset one.
 */
#pragma once

#include "platform/runtime/proto_record.h"

// One switch between paired watches.
#define VKPB_SWITCH_RECORD_FIELDS(F)                            \
  F(BYTES, 1, deviceIDBytes, DeviceIDBytes)                     \
  F(OPTIONAL, 2, double, dateTimeInterval, DateTimeInterval, 0) \
  F(OPTIONAL, 3, int32_t, switchIndex, SwitchIndex, 1)
class VKPBSwitchRecord final : public platform::proto::RecordBase<VKPBSwitchRecord> {
  VK_PROTO_RECORD_FIELDS(VKPBSwitchRecord, VKPB_SWITCH_RECORD_FIELDS)
};
