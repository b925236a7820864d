/*
 * Declares a record whose string, integer and flag each track presence, so a chipID of zero or a
 * false flag is sent as a set value, not as absence.
 */
#pragma once

#include "platform/runtime/proto_record.h"

// The watch's pairing metadata, served on a characteristic read.
#define VKPB_WATCH_PAIRING_EXTENDED_METADATA_FIELDS(F)                        \
  F(STRING, 1, productType, ProductType)                                      \
  F(OPTIONAL, 2, int32_t, chipID, ChipID, 0)                                  \
  F(OPTIONAL, 3, bool, postFailsafeObliteration, PostFailsafeObliteration, 1)
class VKPBWatchPairingExtendedMetadata final
    : public platform::proto::RecordBase<VKPBWatchPairingExtendedMetadata> {
  VK_PROTO_RECORD_FIELDS(VKPBWatchPairingExtendedMetadata, VKPB_WATCH_PAIRING_EXTENDED_METADATA_FIELDS)
};
