/*
 * Describes a pairing attempt as one list of 25 entries, which supplies the fields of the record
 * class. Sixteen entries are OPTIONAL and nine are STRING. The number after the kind rises from 1
 * to 25 in list order, while the closing number of the OPTIONAL entries follows a separate
 * sequence.
 */
#pragma once

#include "platform/runtime/proto_record.h"

// Metric record of one pairing attempt.
#define MTX_VESK_REGISTRY_PAIRING_ATTEMPT_REPORT_FIELDS(F)                       \
  F(OPTIONAL, 1, uint64_t, timestamp, Timestamp, 1)                              \
  F(OPTIONAL, 2, uint32_t, reason, Reason, 12)                                   \
  F(OPTIONAL, 3, uint32_t, subreason, Subreason, 13)                             \
  F(OPTIONAL, 4, uint32_t, pairingType, PairingType, 11)                         \
  F(OPTIONAL, 5, uint32_t, incorrectPINcount, IncorrectPINcount, 7)              \
  F(OPTIONAL, 6, bool, isAutomated, IsAutomated, 15)                             \
  F(STRING, 7, processName, ProcessName)                                         \
  F(STRING, 8, abortPairingReason, AbortPairingReason)                           \
  F(STRING, 9, wobbetBuild, WobbetBuild)                                         \
  F(STRING, 10, finalScreenName, FinalScreenName)                                \
  F(OPTIONAL, 11, uint32_t, finalDurationSeconds, FinalDurationSeconds, 4)       \
  F(OPTIONAL, 12, uint32_t, attemptCounter, AttemptCounter, 2)                   \
  F(STRING, 13, wobbetHardware, WobbetHardware)                                  \
  F(OPTIONAL, 14, uint32_t, pairedDeviceCount, PairedDeviceCount, 10)            \
  F(OPTIONAL, 15, uint32_t, switchCounter, SwitchCounter, 14)                    \
  F(OPTIONAL, 16, uint32_t, wobbetMaxPairingVersion, WobbetMaxPairingVersion, 6) \
  F(STRING, 17, ipV4, IpV4)                                                      \
  F(STRING, 18, ipV6, IpV6)                                                      \
  F(STRING, 19, wobbetSerial, WobbetSerial)                                      \
  F(OPTIONAL, 20, uint64_t, accurateTimestamp, AccurateTimestamp, 0)             \
  F(STRING, 21, wobbetBuildtype, WobbetBuildtype)                                \
  F(OPTIONAL, 22, uint32_t, lossOfBTConnectivity, LossOfBTConnectivity, 8)       \
  F(OPTIONAL, 23, uint32_t, lossOfMXRConnectivity, LossOfMXRConnectivity, 9)     \
  F(OPTIONAL, 24, uint32_t, wobbetEnclosureMaterial, WobbetEnclosureMaterial, 5) \
  F(OPTIONAL, 25, uint32_t, btPairingRetryCount, BtPairingRetryCount, 3)
// Closing numbers cover 0 to 15 once each, ordered by type: the two uint64_t entries take 0 and 1,
// the uint32_t entries 2 to 14, and the bool 15. For example, accurateTimestamp is entry 20 but
// closes with 0, while timestamp is entry 1 and closes with 1, so neither number can be derived
// from the other.
class MTXVeskRegistryPairingAttemptReport final
    : public platform::proto::RecordBase<MTXVeskRegistryPairingAttemptReport,
                                         platform::proto::MetricRecordStyle> {
  // The list macro is passed by name and expanded there, so a field is added or changed in the
  // list, not here.
  VK_PROTO_RECORD_FIELDS(MTXVeskRegistryPairingAttemptReport, MTX_VESK_REGISTRY_PAIRING_ATTEMPT_REPORT_FIELDS)
};
