#pragma once

#include "platform/runtime/proto_record.h"

// A size of two 32-bit floats. Field layout: docs/property-records.md.
#define VKPB_SIZE_FIELDS(F)             \
  F(REQUIRED, 1, float, width, Width)   \
  F(REQUIRED, 2, float, height, Height)
class VKPBSize final : public platform::proto::RecordBase<VKPBSize> {
  VK_PROTO_RECORD_FIELDS(VKPBSize, VKPB_SIZE_FIELDS)
};
