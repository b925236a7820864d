#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Who may make which client request: every operation a client can name over a socket,
// the entitlement it needs and what a client without it gets. One table, here; the
// listeners ask it before a request reaches the daemon.

inline constexpr const char* kVKEntitlementRegistry = "com.orvix.vesk.veskregistry";
inline constexpr const char* kVKEntitlementPairUnpairObliterate = "com.orvix.vesk.veskregistry.pairunpairobliterate";
inline constexpr const char* kVKEntitlementApplyDiff = "com.orvix.vesk.veskregistry.applydiff";
inline constexpr const char* kVKEntitlementInternal = "com.orvix.vesk.veskregistry.internal";
// The clients that see secure property values in registry replies.
inline constexpr const char* kVKEntitlementSecureValues = "com.orvix.vesk.veskregistry";

enum class VKClientService { Pairing, Registry };

enum class VKClientAccessGate {
  None,                // anyone connected may ask
  Entitlement,         // the row's entitlement
  Internal,            // the internal entitlement, and only on an internal install
  NotOverSocket,       // in-process callers only
};

// What a refused client hears.
enum class VKClientAccessRefusal {
  ReplyEmpty,          // the reply without values (or none where the request has none)
  ReplyProxyError,     // "entitlement required" of the registry proxy
  CloseConnection,     // nothing: the request is not one a client may name
};

struct VKClientAccessRow {
  VKClientService service;
  const char* operation;
  VKClientAccessGate gate;
  const char* entitlement;  // for Entitlement rows; otherwise null
  VKClientAccessRefusal refusal;
};

const std::vector<VKClientAccessRow>& VKClientAccessTable();
// The row of an operation of a service; null for an operation no client may name.
const VKClientAccessRow* VKClientAccessRowFor(VKClientService service, std::string_view operation);

struct VKClientAccessQuestions {
  std::function<bool(const std::string& entitlement)> hasEntitlement;
  std::function<bool()> isInternalInstall;
};
// Whether the client may make the request; an unknown operation is never allowed.
bool VKClientAccessAllows(const VKClientAccessRow* row, const VKClientAccessQuestions& questions);
// Whether registry replies to the client carry secure property values.
bool VKClientMaySeeSecureValues(const VKClientAccessQuestions& questions);
