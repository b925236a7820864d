/*
 * Carries the answer in one bool of kind REQUIRED, whose entry, unlike an OPTIONAL one, takes no
 * closing number.
 */
#pragma once

#include "platform/runtime/proto_record.h"

// Answer to a pairing-mode request.
#define VKPB_PAIRING_MODE_RESPONSE_FIELDS(F) \
  F(REQUIRED, 1, bool, success, Success)
class VKPBPairingModeResponse final : public platform::proto::RecordBase<VKPBPairingModeResponse> {
  VK_PROTO_RECORD_FIELDS(VKPBPairingModeResponse, VKPB_PAIRING_MODE_RESPONSE_FIELDS)
};
