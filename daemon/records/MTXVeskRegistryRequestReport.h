#pragma once

#include "platform/runtime/proto_record.h"

// Metric record of one server request.
class MTXVeskRegistryRequestReport final
    : public platform::proto::RecordBase<MTXVeskRegistryRequestReport,
                                         platform::proto::MetricRecordStyle> {
  VK_PROTO_RECORD(MTXVeskRegistryRequestReport)
  VK_PROTO_OPTIONAL(uint64_t, timestamp, Timestamp, 1)
  VK_PROTO_OPTIONAL(bool, isAutomated, IsAutomated, 3)
  VK_PROTO_STRING(wobbetBuild, WobbetBuild)
  VK_PROTO_STRING(wobbetHardware, WobbetHardware)
  VK_PROTO_STRING(requestType, RequestType)
  VK_PROTO_OPTIONAL(uint64_t, requestDuration, RequestDuration, 0)
  VK_PROTO_OPTIONAL(uint32_t, requestResponseCode, RequestResponseCode, 2)

 public:
  static constexpr auto fields() {
    using S = MTXVeskRegistryRequestReport;
    using namespace platform::proto;
    return std::make_tuple(
        field<&S::_timestamp>(1, "timestamp", 1),
        field<&S::_isAutomated>(2, "isAutomated", 3),
        field<&S::_wobbetBuild>(3, "wobbetBuild"),
        field<&S::_wobbetHardware>(4, "wobbetHardware"),
        field<&S::_requestType>(5, "requestType"),
        field<&S::_requestDuration>(6, "requestDuration", 0),
        field<&S::_requestResponseCode>(7, "requestResponseCode", 2));
  }
};
