#pragma once

#include <cstdint>

#include "platform/runtime/data.h"
#include "platform/runtime/error.h"

inline constexpr const char* VKPairingErrorDomain = "com.orvix.veskregistry.pairingerror";

// A new error with that code in the pairing-error domain; never null.
platform::ErrorRef vkGetPairingError(int64_t code);

// Settings of this install (platform::system).
bool _VKIsInternalInstall();
bool _VKIsAutomated();
bool _VKIsDemoModeEnabled();

// The 32-byte SHA-256 digest of the data.
platform::Data VKSHA256(const platform::Data& data);
