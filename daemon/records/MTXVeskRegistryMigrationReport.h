#pragma once

#include "platform/runtime/proto_record.h"

// Metric record of one watch migration attempt.
class MTXVeskRegistryMigrationReport final
    : public platform::proto::RecordBase<MTXVeskRegistryMigrationReport,
                                         platform::proto::MetricRecordStyle> {
  VK_PROTO_RECORD(MTXVeskRegistryMigrationReport)
  VK_PROTO_OPTIONAL(uint64_t, timestamp, Timestamp, 0)
  VK_PROTO_OPTIONAL(bool, isAutomated, IsAutomated, 10)
  VK_PROTO_STRING(wobbetBuild, WobbetBuild)
  VK_PROTO_STRING(wobbetHardware, WobbetHardware)
  VK_PROTO_OPTIONAL(uint32_t, attemptCounter, AttemptCounter, 1)
  VK_PROTO_OPTIONAL(uint32_t, pairedDeviceCount, PairedDeviceCount, 8)
  VK_PROTO_OPTIONAL(uint32_t, switchCounter, SwitchCounter, 9)
  VK_PROTO_OPTIONAL(uint32_t, wobbetMaxPairingVersion, WobbetMaxPairingVersion, 5)
  VK_PROTO_STRING(wobbetBuildtype, WobbetBuildtype)
  VK_PROTO_OPTIONAL(uint32_t, lossOfBTConnectivity, LossOfBTConnectivity, 6)
  VK_PROTO_OPTIONAL(uint32_t, lossOfMXRConnectivity, LossOfMXRConnectivity, 7)
  VK_PROTO_OPTIONAL(uint32_t, wobbetEnclosureMaterial, WobbetEnclosureMaterial, 4)
  VK_PROTO_OPTIONAL(uint32_t, btPairingRetryCount, BtPairingRetryCount, 2)
  VK_PROTO_STRING(errorDomain, ErrorDomain)
  VK_PROTO_OPTIONAL(uint32_t, errorNumber, ErrorNumber, 3)

 public:
  static constexpr auto fields() {
    using S = MTXVeskRegistryMigrationReport;
    using namespace platform::proto;
    return std::make_tuple(
        field<&S::_timestamp>(1, "timestamp", 0),
        field<&S::_isAutomated>(2, "isAutomated", 10),
        field<&S::_wobbetBuild>(3, "wobbetBuild"),
        field<&S::_wobbetHardware>(4, "wobbetHardware"),
        field<&S::_attemptCounter>(5, "attemptCounter", 1),
        field<&S::_pairedDeviceCount>(6, "pairedDeviceCount", 8),
        field<&S::_switchCounter>(7, "switchCounter", 9),
        field<&S::_wobbetMaxPairingVersion>(8, "wobbetMaxPairingVersion", 5),
        field<&S::_wobbetBuildtype>(9, "wobbetBuildtype"),
        field<&S::_lossOfBTConnectivity>(10, "lossOfBTConnectivity", 6),
        field<&S::_lossOfMXRConnectivity>(11, "lossOfMXRConnectivity", 7),
        field<&S::_wobbetEnclosureMaterial>(12, "wobbetEnclosureMaterial", 4),
        field<&S::_btPairingRetryCount>(13, "btPairingRetryCount", 2),
        field<&S::_errorDomain>(14, "errorDomain"),
        field<&S::_errorNumber>(15, "errorNumber", 3));
  }
};
