#pragma once

#include "platform/runtime/proto_record.h"

// One switch between paired watches.
class VKPBSwitchRecord final : public platform::proto::RecordBase<VKPBSwitchRecord> {
  VK_PROTO_RECORD(VKPBSwitchRecord)
  VK_PROTO_BYTES(deviceIDBytes, DeviceIDBytes)
  VK_PROTO_OPTIONAL(double, dateTimeInterval, DateTimeInterval, 0)
  VK_PROTO_OPTIONAL(int32_t, switchIndex, SwitchIndex, 1)

 public:
  static constexpr auto fields() {
    using S = VKPBSwitchRecord;
    using namespace platform::proto;
    return std::make_tuple(
        field<&S::_deviceIDBytes>(1, "deviceIDBytes"),
        field<&S::_dateTimeInterval>(2, "dateTimeInterval", 0),
        field<&S::_switchIndex>(3, "switchIndex", 1));
  }
};
