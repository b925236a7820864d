#pragma once

#include "platform/runtime/proto_record.h"
#include "daemon/records/VKPBSwitchRecord.h"

// A list of switch records.
class VKPBSwitchRecordCollection final
    : public platform::proto::RecordBase<VKPBSwitchRecordCollection> {
  VK_PROTO_RECORD(VKPBSwitchRecordCollection)
  VK_PROTO_REPEATED(VKPBSwitchRecord, records, Records)

 public:
  static constexpr auto fields() {
    using S = VKPBSwitchRecordCollection;
    using namespace platform::proto;
    return std::make_tuple(
        field<&S::_records>(1, "records"));
  }
};
