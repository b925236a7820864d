#pragma once

#include <vector>

#include "platform/runtime/uuid.h"
#include "platform/runtime/value.h"

// The capability identifiers this watch publishes under _VKDevicePropertyCapabilities: a
// fixed base plus identifiers added while a hardware, platform or policy condition holds.

// The migration capability: published by a watch that can move to another phone, and
// looked for in the phone's capability set.
inline constexpr const char* VKMigrationCapabilityString = "119C9267-C24D-4FC3-8FE9-2D394943F2E6";
platform::UUID VKMigrationCapability();

// The fixed identifiers, in the order the set is filled.
const std::vector<platform::UUID>& VKFixedCapabilityIdentifiers();

// Preference of VKLocalPropertyMonitor::kPreferencesDomain honoured on internal installs.
inline constexpr const char* VKFakeTelephonyCapabilityKey = "FakeTelephonyCapability";

struct VKFoundationFacilities;

// The property's value: a set of UUIDs, built anew, with every condition evaluated now from
// the device attributes, secure elements and device management of `facilities`.
platform::Value VKCopyCapabilities(const VKFoundationFacilities& facilities);
