#pragma once

// A fresh RSA identity for tests, made at run time: the PEM text the keychain item holds,
// and a check of signatures against its certificate.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>

#include "platform/runtime/data.h"

namespace platform::deviceidentity::testing {

inline Data makeIdentityPEM(int bits = 2048, const std::string& commonName = "test device") {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  PEM_write_bio_X509(bio, cert);
  char* bytes = nullptr;
  long length = BIO_get_mem_data(bio, &bytes);
  Data pem(bytes, bytes + length);
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pem;
}

// Whether `signature` is an RSASSA-PKCS1-v1_5 SHA-256 signature of `message` by the key
// of the DER certificate.
inline bool verifySignature(const Data& certificateDER, const Data& message, const Data& signature) {
  const unsigned char* p = certificateDER.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(certificateDER.size()));
  if (!cert) return false;
  EVP_PKEY* key = X509_get_pubkey(cert);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool ok = key && EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(context, signature.data(), signature.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  X509_free(cert);
  return ok;
}

}  // namespace platform::deviceidentity::testing
