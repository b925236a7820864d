/*
 * Defines a record that has no fields.
 */
#pragma once

#include "platform/runtime/proto_record.h"

// Acknowledges a will-unpair request.
class VKPBDeviceWillUnpairResponse final
    : public platform::proto::RecordBase<VKPBDeviceWillUnpairResponse> {
  VK_PROTO_RECORD(VKPBDeviceWillUnpairResponse)

 public:
  // With no list macro to expand, the empty tuple is written by hand.
  static constexpr auto fields() {
    return std::make_tuple();
  }
};
