#pragma once

// Whether the watch can stream or play radio itself, must hand it to the phone, or cannot
// play it; the global command group of the queue commands; background discovery.

#include <cstdint>

#include "platform/dispatch/group.h"
#include "plugins/assistant-media/QDAssistantFacilities.h"

// The device attribute that says whether this device can stream media.
inline constexpr const char* kQDAssistantStreamingCapabilityAttribute = "MediaStreamingCapability";

namespace QDAssistantAvailability {
inline constexpr int64_t kRadioNotAvailable = 0;
inline constexpr int64_t kCompanionNotConnected = 2;
inline constexpr int64_t kPlayThroughCompanion = 3;
inline constexpr int64_t kPlayOnWatch = 4;
}  // namespace QDAssistantAvailability

// Whether the device says it can stream media (false when the attribute is missing).
bool QDAssistantDeviceSupportsStreaming(const QDAssistantFacilities& facilities);
int64_t QDAssistantStreamingGetAvailability(const QDAssistantFacilities& facilities);
int64_t QDAssistantRadioGetAvailability(const QDAssistantFacilities& facilities);
bool QDAssistantIsWiFiOrCellularDataAvailable(const QDAssistantFacilities& facilities);
// Bits 0 and 1 of the subscription status's capability mask.
bool QDAssistantBrasqSubscriptionEligible(uint64_t capabilityMask);

platform::DispatchGroupRef QDAssistantGetCommandGroup();

void QDAssistantStartBackgroundDiscovery(const QDAssistantFacilities& facilities);
void QDAssistantStopBackgroundDiscovery();
// Forgets the process-wide discovery state, so that a test's sessions belong to its own
// simulated service. Not for production use.
void QDAssistantResetBackgroundDiscoveryForTesting();
