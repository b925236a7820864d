/*
 * Defines the metric record of a request from seven list entries, four OPTIONAL and three STRING,
 * with the request's type, duration and response code beside the watch details.
 */
#pragma once

#include "platform/runtime/proto_record.h"

// Metric record of one server request.
#define MTX_VESK_REGISTRY_REQUEST_REPORT_FIELDS(F)                      \
  F(OPTIONAL, 1, uint64_t, timestamp, Timestamp, 1)                     \
  F(OPTIONAL, 2, bool, isAutomated, IsAutomated, 3)                     \
  F(STRING, 3, wobbetBuild, WobbetBuild)                                \
  F(STRING, 4, wobbetHardware, WobbetHardware)                          \
  F(STRING, 5, requestType, RequestType)                                \
  F(OPTIONAL, 6, uint64_t, requestDuration, RequestDuration, 0)         \
  F(OPTIONAL, 7, uint32_t, requestResponseCode, RequestResponseCode, 2)
// Closing numbers go by type: uint64_t has 0 and 1, uint32_t has 2, bool has 3.
class MTXVeskRegistryRequestReport final
    : public platform::proto::RecordBase<MTXVeskRegistryRequestReport,
                                         platform::proto::MetricRecordStyle> {
  VK_PROTO_RECORD_FIELDS(MTXVeskRegistryRequestReport, MTX_VESK_REGISTRY_REQUEST_REPORT_FIELDS)
};
