#pragma once

// A handle on the migration key (made by EPKeymaster) and the one place where the key is
// used: payloads exchanged with the phone during migration are encrypted with a key
// derived from it, a fresh salt and the current 300-second window, and carry their own
// SHA-256 digest, so a recorded payload stops being accepted after a few minutes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "daemon/bluetooth/EPResource.h"
#include "daemon/records/VKPBMigrationKeyForKeychain.h"
#include "platform/runtime/byte_stream.h"
#include "platform/runtime/data.h"
#include "platform/runtime/date.h"

class EPKeymaster;

// AES-256 in counter mode from one stream to another, in 16384-byte chunks, in place in a
// single buffer. 0, or -36 when writing fails (or the key is not 32 bytes).
int32_t EPCryptStreamAESCTR(platform::InputStream& input, platform::OutputStream& output, const platform::Data& key);

class EPKey : public EPResource {
 public:
  static constexpr const char* kClassName = "EPKey";
  // The padding UUIDs of the salt and the initial counter block: fixed for every device.
  // A peer pads with them the other way round.
  static constexpr const char* kEncryptionPaddingUUID = "6A8C1F3E-52B4-4D0E-9F27-0C3B8E5D7A41";
  static constexpr const char* kDecryptionPaddingUUID = "B4E29D07-7C61-4F8A-A35E-2D9F60C14B88";
  static const platform::Data& initialCounterBlock();
  static constexpr size_t kSaltLength = 8;
  static constexpr double kWindowSeconds = 300;
  static constexpr uint32_t kIterations = 10000;

  std::string className() const override { return kClassName; }

  std::shared_ptr<EPKeymaster> keymaster() const;
  // The key record item parsed; nullptr when it is absent or does not parse.
  std::shared_ptr<VKPBMigrationKeyForKeychain> key() const;
  // The raw key item.
  std::optional<platform::Data> legacyKey() const;

  std::optional<platform::Data> encryptPayload(const platform::Data& plaintext) const;
  std::optional<platform::Data> decryptPayload(const platform::Data& envelope) const;
  std::optional<platform::Data> encryptPayloadRaw_withSalt_date(const platform::Data& plaintext,
                                                                const platform::Data& paddedSalt,
                                                                const platform::Date& date) const;
  std::optional<platform::Data> decryptPayloadRaw_withSalt_date(const platform::Data& ciphertext,
                                                                const platform::Data& paddedSalt,
                                                                const platform::Date& date) const;
  // The salt went into the derived key already; it is not used here.
  static std::optional<platform::Data> encryptPayloadRaw_withSalt_key(const platform::Data& plaintext,
                                                                      const platform::Data& paddedSalt,
                                                                      const platform::Data& derivedKey);
  static std::optional<platform::Data> decryptPayloadRaw_withSalt_key(const platform::Data& ciphertext,
                                                                      const platform::Data& paddedSalt,
                                                                      const platform::Data& derivedKey);
  // Replaces the key's items with these raw bytes and a new record of them.
  bool storeKey(const platform::Data& rawKey) const;

  static std::optional<platform::Data> randomData(size_t length);
  static std::optional<platform::Data> paddedSalt_forEncryption(const std::optional<platform::Data>& salt,
                                                                bool forEncryption);
  // nullptr only when the random generator fails.
  static std::shared_ptr<VKPBMigrationKeyForKeychain> keyFromData(const platform::Data& rawKey);
  static std::optional<platform::Data> derivedKeyFrom_salt(const platform::Data& password, const platform::Data& salt);
  static std::optional<platform::Data> timeDerivedKeyFrom_keyIndex_salt_date(const platform::Data& key,
                                                                             int64_t keyIndex,
                                                                             const platform::Data& salt,
                                                                             const platform::Date& date);
  static std::optional<platform::Data> timeDerivedKeyFrom_keyIndex_salt(const platform::Data& key, int64_t keyIndex,
                                                                        const platform::Data& salt);

 private:
  // The record's key bytes, else the raw key item.
  std::optional<platform::Data> keyBytes() const;
  // The same; when there are none, the failure is logged under `operation`'s name.
  std::optional<platform::Data> keyBytesFor(const char* operation) const;
  std::string keyName() const;
};
