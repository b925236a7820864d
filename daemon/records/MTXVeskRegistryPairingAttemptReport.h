#pragma once

#include "platform/runtime/proto_record.h"

// Metric record of one pairing attempt.
class MTXVeskRegistryPairingAttemptReport final
    : public platform::proto::RecordBase<MTXVeskRegistryPairingAttemptReport,
                                         platform::proto::MetricRecordStyle> {
  VK_PROTO_RECORD(MTXVeskRegistryPairingAttemptReport)
  VK_PROTO_OPTIONAL(uint64_t, timestamp, Timestamp, 1)
  VK_PROTO_OPTIONAL(uint32_t, reason, Reason, 12)
  VK_PROTO_OPTIONAL(uint32_t, subreason, Subreason, 13)
  VK_PROTO_OPTIONAL(uint32_t, pairingType, PairingType, 11)
  VK_PROTO_OPTIONAL(uint32_t, incorrectPINcount, IncorrectPINcount, 7)
  VK_PROTO_OPTIONAL(bool, isAutomated, IsAutomated, 15)
  VK_PROTO_STRING(processName, ProcessName)
  VK_PROTO_STRING(abortPairingReason, AbortPairingReason)
  VK_PROTO_STRING(wobbetBuild, WobbetBuild)
  VK_PROTO_STRING(finalScreenName, FinalScreenName)
  VK_PROTO_OPTIONAL(uint32_t, finalDurationSeconds, FinalDurationSeconds, 4)
  VK_PROTO_OPTIONAL(uint32_t, attemptCounter, AttemptCounter, 2)
  VK_PROTO_STRING(wobbetHardware, WobbetHardware)
  VK_PROTO_OPTIONAL(uint32_t, pairedDeviceCount, PairedDeviceCount, 10)
  VK_PROTO_OPTIONAL(uint32_t, switchCounter, SwitchCounter, 14)
  VK_PROTO_OPTIONAL(uint32_t, wobbetMaxPairingVersion, WobbetMaxPairingVersion, 6)
  VK_PROTO_STRING(ipV4, IpV4)
  VK_PROTO_STRING(ipV6, IpV6)
  VK_PROTO_STRING(wobbetSerial, WobbetSerial)
  VK_PROTO_OPTIONAL(uint64_t, accurateTimestamp, AccurateTimestamp, 0)
  VK_PROTO_STRING(wobbetBuildtype, WobbetBuildtype)
  VK_PROTO_OPTIONAL(uint32_t, lossOfBTConnectivity, LossOfBTConnectivity, 8)
  VK_PROTO_OPTIONAL(uint32_t, lossOfMXRConnectivity, LossOfMXRConnectivity, 9)
  VK_PROTO_OPTIONAL(uint32_t, wobbetEnclosureMaterial, WobbetEnclosureMaterial, 5)
  VK_PROTO_OPTIONAL(uint32_t, btPairingRetryCount, BtPairingRetryCount, 3)

 public:
  static constexpr auto fields() {
    using S = MTXVeskRegistryPairingAttemptReport;
    using namespace platform::proto;
    return std::make_tuple(
        field<&S::_timestamp>(1, "timestamp", 1),
        field<&S::_reason>(2, "reason", 12),
        field<&S::_subreason>(3, "subreason", 13),
        field<&S::_pairingType>(4, "pairingType", 11),
        field<&S::_incorrectPINcount>(5, "incorrectPINcount", 7),
        field<&S::_isAutomated>(6, "isAutomated", 15),
        field<&S::_processName>(7, "processName"),
        field<&S::_abortPairingReason>(8, "abortPairingReason"),
        field<&S::_wobbetBuild>(9, "wobbetBuild"),
        field<&S::_finalScreenName>(10, "finalScreenName"),
        field<&S::_finalDurationSeconds>(11, "finalDurationSeconds", 4),
        field<&S::_attemptCounter>(12, "attemptCounter", 2),
        field<&S::_wobbetHardware>(13, "wobbetHardware"),
        field<&S::_pairedDeviceCount>(14, "pairedDeviceCount", 10),
        field<&S::_switchCounter>(15, "switchCounter", 14),
        field<&S::_wobbetMaxPairingVersion>(16, "wobbetMaxPairingVersion", 6),
        field<&S::_ipV4>(17, "ipV4"),
        field<&S::_ipV6>(18, "ipV6"),
        field<&S::_wobbetSerial>(19, "wobbetSerial"),
        field<&S::_accurateTimestamp>(20, "accurateTimestamp", 0),
        field<&S::_wobbetBuildtype>(21, "wobbetBuildtype"),
        field<&S::_lossOfBTConnectivity>(22, "lossOfBTConnectivity", 8),
        field<&S::_lossOfMXRConnectivity>(23, "lossOfMXRConnectivity", 9),
        field<&S::_wobbetEnclosureMaterial>(24, "wobbetEnclosureMaterial", 5),
        field<&S::_btPairingRetryCount>(25, "btPairingRetryCount", 3));
  }
};
