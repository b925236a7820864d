#pragma once

#include "platform/runtime/proto_record.h"

// Asks the peer for a pairing mode; the receiver reads the mode as 16 bits.
class VKPBPairingModeRequest final : public platform::proto::RecordBase<VKPBPairingModeRequest> {
  VK_PROTO_RECORD(VKPBPairingModeRequest)
  VK_PROTO_REQUIRED(int32_t, pairingMode, PairingMode)
  VK_PROTO_OPTIONAL(int32_t, phonePairingProtocolVersionMax, PhonePairingProtocolVersionMax, 0)
  VK_PROTO_OPTIONAL(int32_t, watchPairingProtocolVersion, WatchPairingProtocolVersion, 1)
  VK_PROTO_OPTIONAL(int32_t, phonePairingProtocolVersionMin, PhonePairingProtocolVersionMin, 2)

 public:
  static constexpr auto fields() {
    using S = VKPBPairingModeRequest;
    using namespace platform::proto;
    return std::make_tuple(
        field<&S::_pairingMode>(1, "pairingMode"),
        field<&S::_phonePairingProtocolVersionMax>(2, "phonePairingProtocolVersionMax", 0),
        field<&S::_watchPairingProtocolVersion>(3, "watchPairingProtocolVersion", 1),
        field<&S::_phonePairingProtocolVersionMin>(4, "phonePairingProtocolVersionMin", 2));
  }
};
