/*
 * Small helpers for the registry: errors in the pairing domain, SHA-256 digests, and install
 * settings passed straight through from platform::system.
 */
#include "framework/veskregistry/VKRegistryFunctions.h"

#include <openssl/sha.h>

#include "platform/system/system.h"

platform::ErrorRef vkGetPairingError(int64_t code) {
  return platform::Error::make(VKPairingErrorDomain, code);
}

bool _VKIsInternalInstall() { return platform::system::isInternalInstall(); }
bool _VKIsAutomated() { return platform::system::isAutomated(); }
bool _VKIsDemoModeEnabled() { return platform::system::isDemoModeEnabled(); }

platform::Data VKSHA256(const platform::Data& data) {
  // Sized beforehand because SHA256 writes SHA256_DIGEST_LENGTH bytes into it.
  platform::Data digest(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), digest.data());
  return digest;
}
