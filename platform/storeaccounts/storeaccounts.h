#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/accounts/account.h"
#include "platform/accounts/account_store.h"
#include "platform/dispatch/operation_queue.h"
#include "platform/log/log.h"
#include "platform/runtime/error.h"
#include "platform/runtime/value.h"

// The store framework: how store account records are read (kinds, property keys, the
// local account), the names it posts and keeps, hashing of identities for logs, its log
// configurations, and the store services a client asks (URL bag, logout, cookies,
// subscription status, wishlists, privacy acknowledgements, the radio library).
namespace platform::storeaccounts {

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

inline constexpr const char* kErrorDomain = "com.orvix.zuviostore";
inline constexpr int64_t kErrorBagUnavailable = 1;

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

// A log configuration: the system-log handle, whether it logs at all and at debug level,
// and whether lines also go to the store's file log.
class LogConfig {
 public:
  LogConfig(std::string subsystem, std::string category);
  // A copy with another category.
  std::shared_ptr<LogConfig> copyWithCategory(std::string category) const;

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }
  const LogRef& log() const { return log_; }
  bool allowsLogging() const { return allowsLogging_.load(); }
  bool debugEnabled() const { return debugEnabled_.load(); }
  bool logsToDisk() const { return logsToDisk_.load(); }
  void setAllowsLogging(bool on) { allowsLogging_ = on; }
  void setDebugEnabled(bool on) { debugEnabled_ = on; }
  void setLogsToDisk(bool on) { logsToDisk_ = on; }
  // Debug, when not enabled, is dropped.
  bool allowsLevel(LogLevel level) const;

 private:
  std::string subsystem_;
  std::string category_;
  LogRef log_;
  // Read from any thread while a setting may change them.
  std::atomic<bool> allowsLogging_{true};
  std::atomic<bool> debugEnabled_{false};
  std::atomic<bool> logsToDisk_{false};
};
using LogConfigRef = std::shared_ptr<LogConfig>;

inline constexpr const char* kLogSubsystem = "com.orvix.zuviostore";
// The shared accounts configuration ("Accounts") and the storefront one ("Storefront").
// Both made once; tests may change their flags.
LogConfigRef sharedAccountsLogConfig();
LogConfigRef accountsStorefrontLogConfig();

// The store's URL bag: keyed values the store server publishes.
class URLBag {
 public:
  explicit URLBag(Value::Dictionary values) : values_(std::move(values)) {}
  const Value* valueForKey(const std::string& key) const;
  // The value as a URL: a string starting with "https://" or "http://"; nullopt otherwise.
  std::optional<std::string> urlForKey(const std::string& key) const;

 private:
  Value::Dictionary values_;
};
using URLBagRef = std::shared_ptr<const URLBag>;

// Loads the bag of a bag context on the operation's thread; bag() or error() hold the
// outcome when it has finished, and the completion, if any, runs at the end of main().
class URLBagLoadOperation : public Operation {
 public:
  using Completion = std::function<void(const URLBagRef&, const ErrorRef&)>;
  static std::shared_ptr<URLBagLoadOperation> create(int bagContextType);
  void setCompletion(Completion completion);
  void main() override;
  URLBagRef bag() const;
  ErrorRef error() const;

 private:
  explicit URLBagLoadOperation(int bagContextType) : contextType_(bagContextType) {}
  int contextType_;
  Completion completion_;
  mutable std::mutex mutex_;
  URLBagRef bag_;
  ErrorRef error_;
};

class RadioLibraryDataModel {
 public:
  virtual ~RadioLibraryDataModel() = default;
  virtual void deleteAllData() = 0;
};

// The store services in force. The default backend is a host without a store server:
// no bag, logouts and resets with nothing to do, settings from the store's preference
// domain. store::sim::SimulatedStore replaces it while it lives.
class StoreServices {
 public:
  virtual ~StoreServices() = default;
  static std::shared_ptr<StoreServices> shared();
  static std::shared_ptr<StoreServices> install(std::shared_ptr<StoreServices> services);

  virtual bool isRunningUnitTests() = 0;
  virtual bool accountStoreChangeNotificationsDisabled() = 0;
  virtual bool allowsDuplicateAccounts() = 0;
  virtual bool sandboxAccountUIEnabled() = 0;
  virtual void setSandboxAccountUIEnabled(bool enabled) = 0;
  // A correlation string for the log lines of one change.
  virtual std::string makeLogKey() = 0;

  virtual std::shared_ptr<OperationQueue> mainOperationQueue() = 0;
  // Blocking fetch, run on an operation thread by URLBagLoadOperation.
  virtual URLBagRef fetchBag(int bagContextType, ErrorRef* error) = 0;
  // An operation that signs the device out of the store for the account.
  virtual OperationRef logoutOperation(const accounts::AccountRef& account,
                                       const std::string& logKey) = 0;
  virtual void removeCookiesForAccount(const accounts::AccountRef& account,
                                       const std::string& logKey) = 0;
  virtual void removeSubscriptionStatusDefaultsForAccountID(const Value* accountID) = 0;
  virtual bool hasWishlistForAccountID(int64_t accountID) = 0;
  virtual void deleteWishlistBackingStoreForAccountID(int64_t accountID) = 0;
  virtual void syncPrivacyAcknowledgement(const accounts::AccountRef& account,
                                          const std::string& url) = 0;
  // nullptr when the radio library is not installed.
  virtual std::shared_ptr<RadioLibraryDataModel> radioLibraryDataModel() = 0;
  // The platform's shared resources directory; empty when there is none.
  virtual std::string sharedResourcesDirectory() = 0;
  // The store's file log.
  virtual void writeFileLog(LogLevel level, const std::string& category,
                            const std::string& text) = 0;
};

}  // namespace platform::storeaccounts
