// The OpenSSL functions veskregistryd calls, defined here under their own names so that
// the daemon does not link the TLS and crypto libraries: each loads them at its first call
// and forwards. Most runs make no key, digest or transfer before they settle, and loading
// and relocating the two libraries cost more than the rest of the daemon's image. A call
// that needs a function not listed here fails to link, never to run.

#include <dlfcn.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/stack.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Loaded with the TLS library, which brings the crypto library it was built with; a
// process that loads them again (the HTTP library does) gets these very copies.
void* library(const char* name) {
  // RTLD_NOW binds the library's function references here, so an unmet one fails at load and not
  // in a later call. RTLD_LOCAL keeps its symbols out of the global scope. The handle is never
  // closed, which keeps the function pointers taken from it valid until the process ends.
  void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // dlerror clears its message when read, so it is called once and the result kept.
    const char* why = ::dlerror();
    std::fprintf(stderr, "FATAL: %s cannot be loaded: %s\n", name, why ? why : "unknown");
    // Forwarders such as the void free functions can't report a failed load, so the process stops
    // here and callers never see a null handle.
    std::abort();
  }
  return handle;
}

void* cryptoLibrary() {
  // A static local is initialized once, and threads that arrive meanwhile wait for it. The number
  // in the library name is its ABI version; it has to agree with the OpenSSL headers used to build
  // this, since the forwarders call through types declared there.
  static void* const handle = library("libcrypto.so.3");
  return handle;
}

void* tlsLibrary() {
  // Has to name the same ABI version as the crypto library above, since libssl depends on
  // libcrypto and objects pass between the two.
  static void* const handle = library("libssl.so.3");
  return handle;
}

void* resolve(void* handle, const char* name) {
  // The search goes through the library's handle because a global lookup could find the function
  // of the same name defined below, which would then call itself.
  void* symbol = ::dlsym(handle, name);
  if (!symbol) {
    std::fprintf(stderr, "FATAL: the crypto libraries lack %s\n", name);
    std::abort();
  }
  return symbol;
}

}  // namespace

// The pointer is looked up once per function; the loading is shared and thread-safe.
#define VESK_FORWARD(handle, name, ...)                                                          \
  static const auto forward = reinterpret_cast<decltype(&name)>(resolve((handle)(), #name)); \
  return forward(__VA_ARGS__)
// VESK_CRYPTO(RAND_bytes, buf, num) takes the type from the header's declaration, looks up
// "RAND_bytes" and returns forward(buf, num). The handle is passed as a function and called only
// in the static's initializer, so nothing is loaded before the first call.
#define VESK_CRYPTO(name, ...) VESK_FORWARD(cryptoLibrary, name, __VA_ARGS__)

// These definitions get C linkage from their declarations in the OpenSSL headers. The parameter
// types have to match exactly: otherwise the definition becomes a separate C++ overload under a
// mangled name, and callers of the C function don't link.
int BIO_free(BIO* a) { VESK_CRYPTO(BIO_free, a); }
BIO* BIO_new_mem_buf(const void* buf, int len) { VESK_CRYPTO(BIO_new_mem_buf, buf, len); }
// C++ allows a void function to return a void expression, so the same macro serves functions with
// and without a result.
void CERTIFICATEPOLICIES_free(CERTIFICATEPOLICIES* a) { VESK_CRYPTO(CERTIFICATEPOLICIES_free, a); }
// OPENSSL_free is a macro that calls this with the caller's file and line, so code that uses it
// needs this entry.
void CRYPTO_free(void* ptr, const char* file, int line) { VESK_CRYPTO(CRYPTO_free, ptr, file, line); }
void EVP_CIPHER_CTX_free(EVP_CIPHER_CTX* c) { VESK_CRYPTO(EVP_CIPHER_CTX_free, c); }
// With no arguments after the name, the macro's list is empty and the call becomes forward().
EVP_CIPHER_CTX* EVP_CIPHER_CTX_new(void) { VESK_CRYPTO(EVP_CIPHER_CTX_new); }
int EVP_EncryptInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key,
                       const unsigned char* iv) {
  VESK_CRYPTO(EVP_EncryptInit_ex, ctx, cipher, impl, key, iv);
}
int EVP_EncryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in, int inl) {
  VESK_CRYPTO(EVP_EncryptUpdate, ctx, out, outl, in, inl);
}
void EVP_PKEY_CTX_free(EVP_PKEY_CTX* ctx) { VESK_CRYPTO(EVP_PKEY_CTX_free, ctx); }
EVP_PKEY_CTX* EVP_PKEY_CTX_new(EVP_PKEY* pkey, ENGINE* e) { VESK_CRYPTO(EVP_PKEY_CTX_new, pkey, e); }
int EVP_PKEY_CTX_set_rsa_padding(EVP_PKEY_CTX* ctx, int pad_mode) {
  VESK_CRYPTO(EVP_PKEY_CTX_set_rsa_padding, ctx, pad_mode);
}
int EVP_PKEY_CTX_set_signature_md(EVP_PKEY_CTX* ctx, const EVP_MD* md) {
  VESK_CRYPTO(EVP_PKEY_CTX_set_signature_md, ctx, md);
}
void EVP_PKEY_free(EVP_PKEY* pkey) { VESK_CRYPTO(EVP_PKEY_free, pkey); }
// EVP_PKEY_base_id and EVP_PKEY_size are macros in the OpenSSL 3 headers; the library exports this
// name and the next.
int EVP_PKEY_get_base_id(const EVP_PKEY* pkey) { VESK_CRYPTO(EVP_PKEY_get_base_id, pkey); }
int EVP_PKEY_get_size(const EVP_PKEY* pkey) { VESK_CRYPTO(EVP_PKEY_get_size, pkey); }
int EVP_PKEY_sign(EVP_PKEY_CTX* ctx, unsigned char* sig, size_t* siglen, const unsigned char* tbs, size_t tbslen) {
  VESK_CRYPTO(EVP_PKEY_sign, ctx, sig, siglen, tbs, tbslen);
}
int EVP_PKEY_sign_init(EVP_PKEY_CTX* ctx) { VESK_CRYPTO(EVP_PKEY_sign_init, ctx); }
const EVP_CIPHER* EVP_aes_128_ctr(void) { VESK_CRYPTO(EVP_aes_128_ctr); }
const EVP_CIPHER* EVP_aes_192_ctr(void) { VESK_CRYPTO(EVP_aes_192_ctr); }
const EVP_CIPHER* EVP_aes_256_ctr(void) { VESK_CRYPTO(EVP_aes_256_ctr); }
// The returned digest belongs to the library, and stays valid because the library is never
// unloaded.
const EVP_MD* EVP_sha256(void) { VESK_CRYPTO(EVP_sha256); }
int OBJ_obj2txt(char* buf, int buf_len, const ASN1_OBJECT* a, int no_name) {
  VESK_CRYPTO(OBJ_obj2txt, buf, buf_len, a, no_name);
}
void OPENSSL_cleanse(void* ptr, size_t len) { VESK_CRYPTO(OPENSSL_cleanse, ptr, len); }
// The typed stack calls, such as those for STACK_OF(X509), are header wrappers around these
// untyped functions, so these are the names that need a definition.
void OPENSSL_sk_free(OPENSSL_STACK* st) { VESK_CRYPTO(OPENSSL_sk_free, st); }
OPENSSL_STACK* OPENSSL_sk_new_null(void) { VESK_CRYPTO(OPENSSL_sk_new_null); }
int OPENSSL_sk_num(const OPENSSL_STACK* st) { VESK_CRYPTO(OPENSSL_sk_num, st); }
int OPENSSL_sk_push(OPENSSL_STACK* st, const void* data) { VESK_CRYPTO(OPENSSL_sk_push, st, data); }
void* OPENSSL_sk_value(const OPENSSL_STACK* st, int i) { VESK_CRYPTO(OPENSSL_sk_value, st, i); }
// Loads the library like any other forwarder, even on a thread that has used no cryptography.
void OPENSSL_thread_stop(void) { VESK_CRYPTO(OPENSSL_thread_stop); }
EVP_PKEY* PEM_read_bio_PrivateKey(BIO* bp, EVP_PKEY** x, pem_password_cb* cb, void* u) {
  VESK_CRYPTO(PEM_read_bio_PrivateKey, bp, x, cb, u);
}
X509* PEM_read_bio_X509(BIO* bp, X509** x, pem_password_cb* cb, void* u) { VESK_CRYPTO(PEM_read_bio_X509, bp, x, cb, u); }
int PKCS5_PBKDF2_HMAC(const char* pass, int passlen, const unsigned char* salt, int saltlen, int iter,
                      const EVP_MD* digest, int keylen, unsigned char* out) {
  VESK_CRYPTO(PKCS5_PBKDF2_HMAC, pass, passlen, salt, saltlen, iter, digest, keylen, out);
}
int RAND_bytes(unsigned char* buf, int num) { VESK_CRYPTO(RAND_bytes, buf, num); }
unsigned char* SHA256(const unsigned char* d, size_t n, unsigned char* md) { VESK_CRYPTO(SHA256, d, n, md); }
void SSL_CTX_set_cert_verify_callback(SSL_CTX* ctx, int (*cb)(X509_STORE_CTX*, void*), void* arg) {
  // Names the TLS library directly because this function is exported by libssl, not libcrypto.
  VESK_FORWARD(tlsLibrary, SSL_CTX_set_cert_verify_callback, ctx, cb, arg);
}
void X509_STORE_CTX_free(X509_STORE_CTX* ctx) { VESK_CRYPTO(X509_STORE_CTX_free, ctx); }
// By OpenSSL's naming, a "get0" result still belongs to the context and must not be freed by the
// caller.
X509* X509_STORE_CTX_get0_cert(const X509_STORE_CTX* ctx) { VESK_CRYPTO(X509_STORE_CTX_get0_cert, ctx); }
X509_VERIFY_PARAM* X509_STORE_CTX_get0_param(const X509_STORE_CTX* ctx) { VESK_CRYPTO(X509_STORE_CTX_get0_param, ctx); }
STACK_OF(X509) * X509_STORE_CTX_get0_untrusted(const X509_STORE_CTX* ctx) {
  VESK_CRYPTO(X509_STORE_CTX_get0_untrusted, ctx);
}
int X509_STORE_CTX_get_error(const X509_STORE_CTX* ctx) { VESK_CRYPTO(X509_STORE_CTX_get_error, ctx); }
int X509_STORE_CTX_init(X509_STORE_CTX* ctx, X509_STORE* store, X509* target, STACK_OF(X509) * untrusted) {
  VESK_CRYPTO(X509_STORE_CTX_init, ctx, store, target, untrusted);
}
X509_STORE_CTX* X509_STORE_CTX_new(void) { VESK_CRYPTO(X509_STORE_CTX_new); }
void X509_STORE_free(X509_STORE* v) { VESK_CRYPTO(X509_STORE_free, v); }
X509_STORE* X509_STORE_new(void) { VESK_CRYPTO(X509_STORE_new); }
int X509_STORE_set_default_paths(X509_STORE* ctx) { VESK_CRYPTO(X509_STORE_set_default_paths, ctx); }
int X509_VERIFY_PARAM_set1_host(X509_VERIFY_PARAM* param, const char* name, size_t namelen) {
  VESK_CRYPTO(X509_VERIFY_PARAM_set1_host, param, name, namelen);
}
int X509_VERIFY_PARAM_set_purpose(X509_VERIFY_PARAM* param, int purpose) {
  VESK_CRYPTO(X509_VERIFY_PARAM_set_purpose, param, purpose);
}
int X509_check_private_key(const X509* x509, const EVP_PKEY* pkey) { VESK_CRYPTO(X509_check_private_key, x509, pkey); }
void X509_free(X509* a) { VESK_CRYPTO(X509_free, a); }
// The result is a new object of a type that depends on nid, and the caller frees it with that
// type's function, such as CERTIFICATEPOLICIES_free for certificate policies.
void* X509_get_ext_d2i(const X509* x, int nid, int* crit, int* idx) { VESK_CRYPTO(X509_get_ext_d2i, x, nid, crit, idx); }
int X509_verify_cert(X509_STORE_CTX* ctx) { VESK_CRYPTO(X509_verify_cert, ctx); }
X509* d2i_X509(X509** a, const unsigned char** in, long len) { VESK_CRYPTO(d2i_X509, a, in, len); }
int i2d_X509(const X509* a, unsigned char** out) { VESK_CRYPTO(i2d_X509, a, out); }
