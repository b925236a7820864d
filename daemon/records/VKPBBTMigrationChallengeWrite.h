#pragma once

#include "platform/runtime/proto_record.h"

// The challenge sent back, with the new phone's name encrypted.
class VKPBBTMigrationChallengeWrite final
    : public platform::proto::RecordBase<VKPBBTMigrationChallengeWrite> {
  VK_PROTO_RECORD(VKPBBTMigrationChallengeWrite)
  VK_PROTO_BYTES(challenge, Challenge)
  VK_PROTO_BYTES(encryptedPhoneName, EncryptedPhoneName)

 public:
  static constexpr auto fields() {
    using S = VKPBBTMigrationChallengeWrite;
    using namespace platform::proto;
    return std::make_tuple(
        field<&S::_challenge>(1, "challenge"),
        field<&S::_encryptedPhoneName>(2, "encryptedPhoneName"));
  }
};
