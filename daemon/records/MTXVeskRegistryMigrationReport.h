/*
 * Defines a metric record through a field-list macro that the class hands to
 * VK_PROTO_RECORD_FIELDS. Each entry gives a kind, a number, a member name and its capitalized
 * form; OPTIONAL entries add a type and a closing number, which STRING entries lack.
 */
#pragma once

#include "platform/runtime/proto_record.h"

// Metric record of one watch migration attempt.
#define MTX_VESK_REGISTRY_MIGRATION_REPORT_FIELDS(F)                             \
  F(OPTIONAL, 1, uint64_t, timestamp, Timestamp, 0)                              \
  F(OPTIONAL, 2, bool, isAutomated, IsAutomated, 10)                             \
  F(STRING, 3, wobbetBuild, WobbetBuild)                                         \
  F(STRING, 4, wobbetHardware, WobbetHardware)                                   \
  F(OPTIONAL, 5, uint32_t, attemptCounter, AttemptCounter, 1)                    \
  F(OPTIONAL, 6, uint32_t, pairedDeviceCount, PairedDeviceCount, 8)              \
  F(OPTIONAL, 7, uint32_t, switchCounter, SwitchCounter, 9)                      \
  F(OPTIONAL, 8, uint32_t, wobbetMaxPairingVersion, WobbetMaxPairingVersion, 5)  \
  F(STRING, 9, wobbetBuildtype, WobbetBuildtype)                                 \
  F(OPTIONAL, 10, uint32_t, lossOfBTConnectivity, LossOfBTConnectivity, 6)       \
  F(OPTIONAL, 11, uint32_t, lossOfMXRConnectivity, LossOfMXRConnectivity, 7)     \
  F(OPTIONAL, 12, uint32_t, wobbetEnclosureMaterial, WobbetEnclosureMaterial, 4) \
  F(OPTIONAL, 13, uint32_t, btPairingRetryCount, BtPairingRetryCount, 2)         \
  F(STRING, 14, errorDomain, ErrorDomain)                                        \
  F(OPTIONAL, 15, uint32_t, errorNumber, ErrorNumber, 3)
// The closing numbers of the 11 OPTIONAL entries run from 0 to 10 without a repeat, grouped by
// type and not by list order: uint64_t takes 0, uint32_t takes 1 to 9 and bool takes 10.
class MTXVeskRegistryMigrationReport final
    : public platform::proto::RecordBase<MTXVeskRegistryMigrationReport,
                                         platform::proto::MetricRecordStyle> {
  VK_PROTO_RECORD_FIELDS(MTXVeskRegistryMigrationReport, MTX_VESK_REGISTRY_MIGRATION_REPORT_FIELDS)
};
