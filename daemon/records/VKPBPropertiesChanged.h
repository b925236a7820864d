/*
 * Declares a record that writes its flag even when unset, because the field is required, while the
 * property list and the optional bornOn appear only when filled.
 */
#pragma once

#include "platform/runtime/proto_record.h"
#include "framework/veskregistry/VKPBProperty.h"

// Changed properties, or the complete set when thisIsAllOfThem.
#define VKPB_PROPERTIES_CHANGED_FIELDS(F)                \
  F(REQUIRED, 1, bool, thisIsAllOfThem, ThisIsAllOfThem) \
  F(REPEATED, 2, VKPBProperty, properties, Properties)   \
  F(OPTIONAL, 3, double, bornOn, BornOn, 0)
class VKPBPropertiesChanged final : public platform::proto::RecordBase<VKPBPropertiesChanged> {
  VK_PROTO_RECORD_FIELDS(VKPBPropertiesChanged, VKPB_PROPERTIES_CHANGED_FIELDS)
};
