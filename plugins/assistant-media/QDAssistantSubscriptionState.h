#pragma once

// The subscription client state: the host's object that tells the assistant about the
// user's music subscription. Filled by the client-state command and by the
// subscription-status sync handler.

#include <optional>
#include <string>

#include "platform/assistanthost/assistanthost.h"
#include "platform/runtime/date.h"
#include "platform/store/store.h"
#include "plugins/assistant-media/QDAssistantFacilities.h"
#include "plugins/assistant-media/QDAssistantURL.h"

namespace QDAssistantSubscriptionClass {
inline constexpr const char* kGroup = "com.orvix.ace.media";
inline constexpr const char* kClientState = "SubscriptionClientState";
inline constexpr const char* kSetClientState = "SetClientState";
inline constexpr const char* kIdentifier = "identifier";
inline constexpr const char* kExpirationDate = "expirationDate";
inline constexpr const char* kStatus = "status";
inline constexpr const char* kCookie = "cookie";
inline constexpr const char* kUserHistoryUnmodifiable = "userHistoryUnmodifiable";
inline constexpr const char* kUserToken = "userToken";
inline constexpr const char* kClientStateProperty = "clientState";
// The host's status values.
inline constexpr const char* kStatusActive = "Active";
inline constexpr const char* kStatusNone = "None";
}  // namespace QDAssistantSubscriptionClass

inline constexpr const char* QDAssistantXpAbCookieName = "xp_ab";

// Active: status type 1, or carrier-bundling status type 1 or 2.
bool QDAssistantSubscriptionIsActive(const platform::store::SubscriptionStatus& status);
// A URL made from a fresh unique object identifier of the host.
QDURL QDAssistantCreateUniqueObjectIdentifier();
// The private-listening default as the assistant reads it: true, false or none.
std::optional<bool> QDAssistantPrivateListeningValue(const QDAssistantFacilities& facilities);
// The private-listening value as an object in a text: "1", "0" or "(null)".
std::string QDAssistantPrivateListeningText(const QDAssistantFacilities& facilities);

// Waits, without a limit, for the bound store services' answers. nullopt when no store
// services are bound or the answer carries none.
std::optional<platform::store::AccountProperties> QDAssistantActiveAccountProperties(
    const QDAssistantFacilities& facilities, platform::ErrorRef* error = nullptr);
