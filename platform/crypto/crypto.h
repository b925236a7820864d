#pragma once

// The cryptographic primitives the daemon uses, through OpenSSL: secure random bytes,
// PBKDF2 with HMAC-SHA256 and AES in counter mode.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/runtime/data.h"

namespace platform::crypto {

// Bytes from the secure random generator; nullopt when it fails.
std::optional<Data> randomData(size_t length);

// PBKDF2-HMAC-SHA256. nullopt for no iterations, no output length, or a failure of the
// derivation; then *status (when given) is non-zero.
std::optional<Data> pbkdf2HmacSha256(const Data& password, const Data& salt, uint32_t iterations, size_t length,
                                     int* status = nullptr);

// AES in counter mode with a 16-, 24- or 32-byte key and a 16-byte initial counter block.
// The same transform encrypts and decrypts; successive calls continue the key stream.
class AesCtr {
 public:
  AesCtr(const Data& key, const Data& initialCounter);
  ~AesCtr();
  AesCtr(const AesCtr&) = delete;
  AesCtr& operator=(const AesCtr&) = delete;

  // False when the key or counter had a bad length or the cipher could not be set up.
  bool valid() const { return context_ != nullptr; }
  // Transforms the bytes in place; false on failure (or when not valid).
  bool transform(uint8_t* bytes, size_t length);

 private:
  void* context_ = nullptr;
};

namespace testing {
// While set, randomData fails; for callers' failure paths.
void setRandomFailure(bool fail);
}  // namespace testing

}  // namespace platform::crypto
