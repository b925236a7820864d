#pragma once

#include "platform/runtime/proto_record.h"

// A size of two 32-bit floats. Field layout: docs/property-records.md.
class VKPBSize final : public platform::proto::RecordBase<VKPBSize> {
  VK_PROTO_RECORD(VKPBSize)
  VK_PROTO_REQUIRED(float, width, Width)
  VK_PROTO_REQUIRED(float, height, Height)

 public:
  static constexpr auto fields() {
    using S = VKPBSize;
    using platform::proto::field;
    return std::make_tuple(field<&S::_width>(1, "width"), field<&S::_height>(2, "height"));
  }
};
