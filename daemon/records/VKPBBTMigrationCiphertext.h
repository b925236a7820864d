#pragma once

#include "platform/runtime/proto_record.h"

// One encrypted migration payload: its salt and the ciphertext with digest.
class VKPBBTMigrationCiphertext final
    : public platform::proto::RecordBase<VKPBBTMigrationCiphertext> {
  VK_PROTO_RECORD(VKPBBTMigrationCiphertext)
  VK_PROTO_BYTES(salt, Salt)
  VK_PROTO_BYTES(ciphertext, Ciphertext)

 public:
  static constexpr auto fields() {
    using S = VKPBBTMigrationCiphertext;
    using namespace platform::proto;
    return std::make_tuple(
        field<&S::_salt>(1, "salt"),
        field<&S::_ciphertext>(2, "ciphertext"));
  }
};
