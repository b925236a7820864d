#pragma once

#include "platform/runtime/proto_record.h"

// Asks for the complete property set.
class VKPBPropertyRequest final : public platform::proto::RecordBase<VKPBPropertyRequest> {
  VK_PROTO_RECORD(VKPBPropertyRequest)

 public:
  static constexpr auto fields() {
    return std::make_tuple();
  }
};
