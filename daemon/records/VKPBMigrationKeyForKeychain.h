#pragma once

#include "platform/runtime/proto_record.h"

// A migration key as the keychain stores it.
class VKPBMigrationKeyForKeychain final
    : public platform::proto::RecordBase<VKPBMigrationKeyForKeychain> {
  VK_PROTO_RECORD(VKPBMigrationKeyForKeychain)
  VK_PROTO_BYTES(key, Key)
  VK_PROTO_OPTIONAL(int32_t, keyVersion, KeyVersion, 0)

 public:
  static constexpr auto fields() {
    using S = VKPBMigrationKeyForKeychain;
    using namespace platform::proto;
    return std::make_tuple(
        secretField<&S::_key>(1, "key"),
        field<&S::_keyVersion>(2, "keyVersion", 0));
  }
};
