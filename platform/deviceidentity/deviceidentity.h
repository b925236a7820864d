#pragma once

// The device's identity with the push service: a certificate and its RSA private key,
// with which the device signs what it reports about itself. The key lives in the
// keychain only; nothing of it is ever logged.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/data.h"
#include "platform/runtime/slot.h"

namespace platform::deviceidentity {

// Where the default backend finds the identity: one generic-password item whose value is
// the PEM text of the private key followed by the PEM text of its certificate.
inline constexpr const char* kIdentityKeychainLabel = "DeviceIdentity";
inline constexpr const char* kIdentityKeychainAccessGroup = "com.orvix.identityservices";

class PrivateKey {
 public:
  virtual ~PrivateKey() = default;
  // The signature length in bytes (the modulus size); 0 when unknown.
  virtual size_t blockSize() const = 0;
  // RSASSA-PKCS1-v1_5 over a SHA-256 digest: the digest-info prefix is added here.
  // nullopt when the digest is not 32 bytes or signing fails.
  virtual std::optional<Data> signSHA256Digest(const Data& digest) const = 0;
};

class Identity {
 public:
  virtual ~Identity() = default;
  // The certificate in DER; nullopt when it cannot be had.
  virtual std::optional<Data> certificateData() const = 0;
  virtual std::shared_ptr<PrivateKey> copyPrivateKey() const = 0;
};

class IdentityService : public SlotAccessors<IdentityService> {
 public:
  virtual ~IdentityService() = default;
  // The installed one, else the default backend (the keychain item above).
  static platform::Slot<IdentityService>& slot();

  // nullptr when the device has no (readable, well-formed) identity.
  virtual std::shared_ptr<Identity> copyDeviceIdentity() = 0;
};

// An identity from PEM text (key, then certificate); nullptr unless both are present
// and the key is an RSA key that belongs to the certificate.
std::shared_ptr<Identity> identityFromPEM(const Data& pem);

}  // namespace platform::deviceidentity
