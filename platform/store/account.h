#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/accounts/account.h"
#include "platform/accounts/account_store.h"
#include "platform/dispatch/operation_queue.h"
#include "platform/dispatch/queue.h"
#include "platform/log/log.h"
#include "platform/runtime/error.h"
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

// The store's accounts as its clients ask them: the active account, the identity store,
// the client token, sign-out, the store's settings and its file log.
class StoreAccountServices {
 public:
  virtual ~StoreAccountServices() = default;
  // nullopt when nobody is signed in.
  virtual std::optional<uint64_t> activeAccountDSID() = 0;
  virtual uint64_t cloudLibraryAccountID() = 0;
  virtual uint64_t cloudMusicLibraryAccountID() = 0;
  using PropertiesCompletion = std::function<void(std::optional<AccountProperties>, ErrorRef)>;
  virtual void getPropertiesForActiveAccount(DispatchQueueRef queue, PropertiesCompletion completion) = 0;
  using TokenCompletion = std::function<void(std::optional<std::string> token, ErrorRef)>;
  virtual void requestClientToken(DispatchQueueRef queue, TokenCompletion completion) = 0;

  virtual bool isRunningUnitTests() = 0;
  virtual bool accountStoreChangeNotificationsDisabled() = 0;
  virtual bool allowsDuplicateAccounts() = 0;
  virtual bool sandboxAccountUIEnabled() = 0;
  virtual void setSandboxAccountUIEnabled(bool enabled) = 0;
  // A correlation string for the log lines of one change.
  virtual std::string makeLogKey() = 0;
  virtual std::shared_ptr<OperationQueue> mainOperationQueue() = 0;
  // An operation that signs the device out of the store for the account.
  virtual OperationRef logoutOperation(const accounts::AccountRef& account, const std::string& logKey) = 0;
  virtual bool hasWishlistForAccountID(int64_t accountID) = 0;
  virtual void deleteWishlistBackingStoreForAccountID(int64_t accountID) = 0;
  virtual void syncPrivacyAcknowledgement(const accounts::AccountRef& account, const std::string& url) = 0;
  // The platform's shared resources directory; empty when there is none.
  virtual std::string sharedResourcesDirectory() = 0;
  // The store's file log.
  virtual void writeFileLog(LogLevel level, const std::string& category, const std::string& text) = 0;
};

}  // namespace platform::store
