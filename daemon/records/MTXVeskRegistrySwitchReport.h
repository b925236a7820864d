/*
 * Defines the metric record of a switch, which holds separate durations for parts of the work
 * beside the total in switchDuration. All durations are uint64_t, while the counters and
 * switchType are uint32_t.
 */
#pragma once

#include "platform/runtime/proto_record.h"

// Metric record of one active-watch switch.
#define MTX_VESK_REGISTRY_SWITCH_REPORT_FIELDS(F)                            \
  F(OPTIONAL, 1, uint64_t, timestamp, Timestamp, 6)                          \
  F(OPTIONAL, 2, bool, isAutomated, IsAutomated, 10)                         \
  F(STRING, 3, wobbetBuild, WobbetBuild)                                     \
  F(STRING, 4, wobbetHardware, WobbetHardware)                               \
  F(OPTIONAL, 5, uint32_t, pairedDeviceCount, PairedDeviceCount, 7)          \
  F(OPTIONAL, 6, uint32_t, switchCounter, SwitchCounter, 8)                  \
  F(OPTIONAL, 7, uint64_t, preSwitchDwellTime, PreSwitchDwellTime, 4)        \
  F(OPTIONAL, 8, uint64_t, switchDuration, SwitchDuration, 5)                \
  F(OPTIONAL, 9, uint64_t, mxrSwitchDuration, MxrSwitchDuration, 2)          \
  F(OPTIONAL, 10, uint64_t, daemonDisableDuration, DaemonDisableDuration, 0) \
  F(OPTIONAL, 11, uint64_t, daemonEnableDuration, DaemonEnableDuration, 1)   \
  F(OPTIONAL, 12, uint64_t, pingDuration, PingDuration, 3)                   \
  F(OPTIONAL, 13, uint32_t, switchType, SwitchType, 9)
// Closing numbers run from 0 to 10, first by type and then by name: uint64_t entries take 0 to 6,
// uint32_t 7 to 9 and bool 10. So daemonDisableDuration, entry 10, closes with 0.
class MTXVeskRegistrySwitchReport final
    : public platform::proto::RecordBase<MTXVeskRegistrySwitchReport,
                                         platform::proto::MetricRecordStyle> {
  VK_PROTO_RECORD_FIELDS(MTXVeskRegistrySwitchReport, MTX_VESK_REGISTRY_SWITCH_REPORT_FIELDS)
};
