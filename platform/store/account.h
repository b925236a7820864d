#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/accounts/account.h"
#include "platform/accounts/account_store.h"
#include "platform/runtime/value.h"

// Store accounts: how store account records are read (kinds, property keys, the local
// account), the names the store posts and keeps, and hashing of identities for logs.
namespace platform::store {

// Account-property keys.
inline constexpr const char* kPropertyStorefrontIdentifier = "storefrontIdentifier";
inline constexpr const char* kPropertyDSID = "DSID";
inline constexpr const char* kPropertyAltDSID = "altDSID";
inline constexpr const char* kPropertyScope = "scope";
inline constexpr const char* kPropertyPrivacyAcknowledgement = "privacyAcknowledgement";
inline constexpr const char* kPropertyMergedPrivacyAcknowledgement = "mergedPrivacyAcknowledgement";
inline constexpr const char* kPropertyCookies = "cookies";
inline constexpr const char* kPropertyAccountFlags = "accountFlags";

// The identifier of the local store account, the one that exists without a signed-in user.
inline constexpr const char* kLocalAccountBackingIdentifier = "com.orvix.zuviostore.local";

// Notifications the store framework's clients listen for.
inline constexpr const char* kAccountsChangedNotification = "com.orvix.zuviostored.accountschanged";
inline constexpr const char* kActiveAccountChangedNotification =
    "com.orvix.zuviostored.activeaccountchanged";
inline constexpr const char* kStorefrontChangedNotification =
    "com.orvix.zuviostored.storefrontchanged";

// The store framework's preference domain and the keys it names in it.
inline constexpr const char* kPreferenceDomain = "com.orvix.zuviostored";
inline constexpr const char* kLastAuthenticationTimeKeyTokenType0 = "LastAuthenticationTime.0";
inline constexpr const char* kLastAuthenticationTimeKeyTokenType1 = "LastAuthenticationTime.1";
inline constexpr const char* kAllowDuplicateAccountsKey = "AllowDuplicateAccounts";
inline constexpr const char* kSandboxAccountUIKey = "ShowSandboxAccountUI";
inline constexpr const char* kDisableAccountStoreChangeNotificationsKey =
    "DisableAccountStoreChangeNotifications";
// The store service's own preference domain.
inline constexpr const char* kServicePreferenceDomain = "com.orvix.zuviostored.service";
// The store service's private inter-process service.
inline constexpr const char* kPrivateServiceName = "com.orvix.zuviostored.private";
// The URL-bag key of the privacy acknowledgement endpoint.
inline constexpr const char* kBagKeyPrivacyAcknowledgementURL = "privacyAcknowledgementUrl";

// What the identity store answers of the active store account.
struct AccountProperties {
  uint64_t dsid = 0;  // 0: none
};

// Kinds of account records.
bool isStoreAccount(const accounts::AccountRef& account);    // production or sandbox store type
bool isSandboxAccount(const accounts::AccountRef& account);  // store sandbox type
bool isLocalAccount(const accounts::AccountRef& account);
bool isCloudAccount(const accounts::AccountRef& account);
bool isIdentityAccount(const accounts::AccountRef& account);
// Two different records of the same store identity: the same DSID, or without DSIDs the
// same username (ignoring case). Non-store records are never duplicates.
bool isDuplicateAccount(const accounts::AccountRef& account, const accounts::AccountRef& other);
// The production store account whose alternative DSID is the identity account's; nullptr
// when there is none or the identity account has no alternative DSID.
accounts::AccountRef storeAccountForIdentityAccount(const accounts::AccountStoreRef& store,
                                                    const accounts::AccountRef& identityAccount);

// The one-way hash under which identities appear in logs: the same input always gives
// the same text; nothing in the output reveals the input. A null or absent value hashes
// to "(null)".
std::string hashForLog(std::string_view text);
std::string hashForLog(const Value* value);
// A store account for logs: identifier and type in clear, identities hashed.
std::string hashedDescription(const accounts::AccountRef& account);

}  // namespace platform::store
