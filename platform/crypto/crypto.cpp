/*
 * Wraps OpenSSL's random generator, PBKDF2 and AES counter mode, reporting failure through return
 * values. Sizes are checked against INT_MAX or split before they are narrowed to the int OpenSSL
 * takes. The cipher context is created in the constructor, advanced by each transform and freed in
 * the destructor.
 */
#include "platform/crypto/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <climits>

namespace platform::crypto {
namespace {
std::atomic<bool> randomFails{false};
}  // namespace

std::optional<Data> randomData(size_t length) {
  if (randomFails.load() || length > size_t(INT_MAX)) return std::nullopt;
  Data bytes(length);
  // A zero length skips the generator and gives empty data, not a failure.
  if (length > 0 && RAND_bytes(bytes.data(), static_cast<int>(length)) != 1) return std::nullopt;
  return bytes;
}

std::optional<Data> pbkdf2HmacSha256(const Data& password, const Data& salt, uint32_t iterations, size_t length,
                                     int* status) {
  auto fail = [status](int code) -> std::optional<Data> {
    if (status) *status = code;
    return std::nullopt;
  };
  if (iterations == 0 || iterations > uint32_t(INT_MAX) || length == 0 || length > size_t(INT_MAX) ||
      password.size() > size_t(INT_MAX) || salt.size() > size_t(INT_MAX)) {
    // -1 means the arguments were refused before any derivation; -2 below means OpenSSL failed.
    return fail(-1);
  }
  Data out(length);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                        salt.data(), static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(length), out.data()) != 1) {
    return fail(-2);
  }
  if (status) *status = 0;
  return out;
}

AesCtr::AesCtr(const Data& key, const Data& initialCounter) {
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_ctr()
                             : key.size() == 24 ? EVP_aes_192_ctr()
                             : key.size() == 32 ? EVP_aes_256_ctr()
                                                : nullptr;
  // Returning early leaves context_ null, which valid() and transform() report as false.
  if (!cipher || initialCounter.size() != 16) return;
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  if (!context) return;
  if (EVP_EncryptInit_ex(context, cipher, nullptr, key.data(), initialCounter.data()) != 1) {
    // Freed here because context_ is not set yet, so the destructor would not know of it.
    EVP_CIPHER_CTX_free(context);
    return;
  }
  context_ = context;
}

// Freeing null is a no-op in OpenSSL, which covers an object whose setup failed.
AesCtr::~AesCtr() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(context_)); }

bool AesCtr::transform(uint8_t* bytes, size_t length) {
  if (!context_) return false;
  auto* context = static_cast<EVP_CIPHER_CTX*>(context_);
  // The context keeps its place in the key stream, so splitting the input doesn't change the
  // result. After a failure, earlier chunks stay transformed.
  while (length > 0) {
    int chunk = length > size_t(INT_MAX) ? INT_MAX : static_cast<int>(length);
    int written = 0;
    // Counter mode keeps input and output the same length, so in place is safe.
    if (EVP_EncryptUpdate(context, bytes, &written, bytes, chunk) != 1 || written != chunk) return false;
    bytes += chunk;
    length -= size_t(chunk);
  }
  return true;
}

namespace testing {
void setRandomFailure(bool fail) { randomFails.store(fail); }
}  // namespace testing

}  // namespace platform::crypto
