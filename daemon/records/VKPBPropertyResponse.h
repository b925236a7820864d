/*
 * Declares a record with one repeated field of embedded properties; with no entries it encodes to
 * nothing at all.
 */
#pragma once

#include "platform/runtime/proto_record.h"
#include "framework/veskregistry/VKPBProperty.h"

// The complete property set.
#define VKPB_PROPERTY_RESPONSE_FIELDS(F)               \
  F(REPEATED, 1, VKPBProperty, properties, Properties)
class VKPBPropertyResponse final : public platform::proto::RecordBase<VKPBPropertyResponse> {
  VK_PROTO_RECORD_FIELDS(VKPBPropertyResponse, VKPB_PROPERTY_RESPONSE_FIELDS)
};
