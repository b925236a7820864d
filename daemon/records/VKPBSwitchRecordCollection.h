/*
 * Declares a record that embeds switch records in a repeated field; copying clones them and
 * merging appends to the list.
 */
#pragma once

#include "platform/runtime/proto_record.h"
#include "daemon/records/VKPBSwitchRecord.h"

// A list of switch records.
#define VKPB_SWITCH_RECORD_COLLECTION_FIELDS(F)      \
  F(REPEATED, 1, VKPBSwitchRecord, records, Records)
class VKPBSwitchRecordCollection final
    : public platform::proto::RecordBase<VKPBSwitchRecordCollection> {
  VK_PROTO_RECORD_FIELDS(VKPBSwitchRecordCollection, VKPB_SWITCH_RECORD_COLLECTION_FIELDS)
};
