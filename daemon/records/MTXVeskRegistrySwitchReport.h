#pragma once

#include "platform/runtime/proto_record.h"

// Metric record of one active-watch switch.
class MTXVeskRegistrySwitchReport final
    : public platform::proto::RecordBase<MTXVeskRegistrySwitchReport,
                                         platform::proto::MetricRecordStyle> {
  VK_PROTO_RECORD(MTXVeskRegistrySwitchReport)
  VK_PROTO_OPTIONAL(uint64_t, timestamp, Timestamp, 6)
  VK_PROTO_OPTIONAL(bool, isAutomated, IsAutomated, 10)
  VK_PROTO_STRING(wobbetBuild, WobbetBuild)
  VK_PROTO_STRING(wobbetHardware, WobbetHardware)
  VK_PROTO_OPTIONAL(uint32_t, pairedDeviceCount, PairedDeviceCount, 7)
  VK_PROTO_OPTIONAL(uint32_t, switchCounter, SwitchCounter, 8)
  VK_PROTO_OPTIONAL(uint64_t, preSwitchDwellTime, PreSwitchDwellTime, 4)
  VK_PROTO_OPTIONAL(uint64_t, switchDuration, SwitchDuration, 5)
  VK_PROTO_OPTIONAL(uint64_t, mxrSwitchDuration, MxrSwitchDuration, 2)
  VK_PROTO_OPTIONAL(uint64_t, daemonDisableDuration, DaemonDisableDuration, 0)
  VK_PROTO_OPTIONAL(uint64_t, daemonEnableDuration, DaemonEnableDuration, 1)
  VK_PROTO_OPTIONAL(uint64_t, pingDuration, PingDuration, 3)
  VK_PROTO_OPTIONAL(uint32_t, switchType, SwitchType, 9)

 public:
  static constexpr auto fields() {
    using S = MTXVeskRegistrySwitchReport;
    using namespace platform::proto;
    return std::make_tuple(
        field<&S::_timestamp>(1, "timestamp", 6),
        field<&S::_isAutomated>(2, "isAutomated", 10),
        field<&S::_wobbetBuild>(3, "wobbetBuild"),
        field<&S::_wobbetHardware>(4, "wobbetHardware"),
        field<&S::_pairedDeviceCount>(5, "pairedDeviceCount", 7),
        field<&S::_switchCounter>(6, "switchCounter", 8),
        field<&S::_preSwitchDwellTime>(7, "preSwitchDwellTime", 4),
        field<&S::_switchDuration>(8, "switchDuration", 5),
        field<&S::_mxrSwitchDuration>(9, "mxrSwitchDuration", 2),
        field<&S::_daemonDisableDuration>(10, "daemonDisableDuration", 0),
        field<&S::_daemonEnableDuration>(11, "daemonEnableDuration", 1),
        field<&S::_pingDuration>(12, "pingDuration", 3),
        field<&S::_switchType>(13, "switchType", 9));
  }
};
