#pragma once

#include "platform/runtime/proto_record.h"

// Asks the peer for a pairing mode; the receiver reads the mode as 16 bits.
#define VKPB_PAIRING_MODE_REQUEST_FIELDS(F)                                                  \
  F(REQUIRED, 1, int32_t, pairingMode, PairingMode)                                          \
  F(OPTIONAL, 2, int32_t, phonePairingProtocolVersionMax, PhonePairingProtocolVersionMax, 0) \
  F(OPTIONAL, 3, int32_t, watchPairingProtocolVersion, WatchPairingProtocolVersion, 1)       \
  F(OPTIONAL, 4, int32_t, phonePairingProtocolVersionMin, PhonePairingProtocolVersionMin, 2)
class VKPBPairingModeRequest final : public platform::proto::RecordBase<VKPBPairingModeRequest> {
  VK_PROTO_RECORD_FIELDS(VKPBPairingModeRequest, VKPB_PAIRING_MODE_REQUEST_FIELDS)
};
