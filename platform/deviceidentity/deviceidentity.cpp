/*
 * Fetches the device's identity from the keychain, parses it with OpenSSL and signs digests with
 * its key. The service reads the PEM text, identityFromPEM checks the key and certificate and
 * wraps them in an Identity, and that hands out PrivateKey objects. The key is held through
 * shared_ptr, so a PrivateKey stays usable after its Identity is gone.
 */
#include "platform/deviceidentity/deviceidentity.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "platform/keychain/keychain.h"

namespace platform::deviceidentity {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

class OpenSSLPrivateKey : public PrivateKey {
 public:
  explicit OpenSSLPrivateKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  size_t blockSize() const override {
    int size = EVP_PKEY_get_size(key_.get());
    return size > 0 ? static_cast<size_t>(size) : 0;
  }
  std::optional<Data> signSHA256Digest(const Data& digest) const override {
    if (digest.size() != 32) return std::nullopt;
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key_.get(), nullptr);
    if (!context) return std::nullopt;
    std::optional<Data> out;
    size_t length = 0;
    // Naming SHA-256 as the signature digest makes OpenSSL add the digest-info prefix; without it
    // the bare 32 bytes would be padded and a standard verifier would refuse the result. The sign
    // call with a null buffer only asks for the length to allocate.
    if (EVP_PKEY_sign_init(context) > 0 && EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) > 0 &&
        EVP_PKEY_CTX_set_signature_md(context, EVP_sha256()) > 0 &&
        EVP_PKEY_sign(context, nullptr, &length, digest.data(), digest.size()) > 0) {
      Data signature(length);
      if (EVP_PKEY_sign(context, signature.data(), &length, digest.data(), digest.size()) > 0) {
        // The second sign call sets length to the bytes really written, which may be fewer than
        // the first call allowed for.
        signature.resize(length);
        out = std::move(signature);
      }
    }
    EVP_PKEY_CTX_free(context);
    return out;
  }

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

class OpenSSLIdentity : public Identity {
 public:
  OpenSSLIdentity(std::shared_ptr<EVP_PKEY> key, std::shared_ptr<X509> certificate)
      : key_(std::move(key)), certificate_(std::move(certificate)) {}
  std::optional<Data> certificateData() const override {
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, so it must be released with
    // OPENSSL_free once copied.
    int length = i2d_X509(certificate_.get(), &der);
    if (length <= 0 || !der) return std::nullopt;
    Data data(der, der + length);
    OPENSSL_free(der);
    return data;
  }
  std::shared_ptr<PrivateKey> copyPrivateKey() const override { return std::make_shared<OpenSSLPrivateKey>(key_); }

 private:
  std::shared_ptr<EVP_PKEY> key_;
  std::shared_ptr<X509> certificate_;
};

class KeychainIdentityService : public IdentityService {
 public:
  std::shared_ptr<Identity> copyDeviceIdentity() override {
    keychain::Query query;
    query.label = kIdentityKeychainLabel;
    query.accessGroup = kIdentityKeychainAccessGroup;
    Data pem;
    // A missing item and a failed lookup both end in nullptr, so callers cannot tell them apart.
    if (keychain::Keychain::shared()->copyMatching(query, &pem) != keychain::kStatusOK) return nullptr;
    auto identity = identityFromPEM(pem);
    // The PEM text holds the key: leave no copy of it behind.
    OPENSSL_cleanse(pem.data(), pem.size());
    return identity;
  }
};

}  // namespace

std::shared_ptr<Identity> identityFromPEM(const Data& pem) {
  if (pem.empty()) return nullptr;
  // The BIO reads the bytes in place without copying them, so pem must outlive it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return nullptr;
  // Both reads move forward through the same BIO, and the search for a key skips other blocks.
  // With the certificate placed first, it would be passed over here and the next read would find
  // none.
  KeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  CertPtr certificate(key ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr);
  BIO_free(bio);
  if (!key || !certificate || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return nullptr;
  if (X509_check_private_key(certificate.get(), key.get()) != 1) return nullptr;
  return std::make_shared<OpenSSLIdentity>(std::shared_ptr<EVP_PKEY>(key.release(), KeyFree()),
                                           std::shared_ptr<X509>(certificate.release(), CertFree()));
}

platform::Slot<IdentityService>& IdentityService::slot() {
  static platform::Slot<IdentityService> slot("IdentityService",
                                              [] { return std::make_shared<KeychainIdentityService>(); });
  return slot;
}

}  // namespace platform::deviceidentity
