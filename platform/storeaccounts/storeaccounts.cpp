/*
 * Tells kinds of account records apart, hashes identities for logs, and gives access to the store
 * services through one process-wide object. URLBagLoadOperation asks that object for a bag when it
 * runs and keeps the outcome under its own mutex. As long as nothing is installed, shared()
 * creates a host backend that has no bag and takes its switches from preferences. Installing
 * another backend affects later shared() calls, while callers that hold the earlier pointer go on
 * using it.
 */
#include "platform/storeaccounts/storeaccounts.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "platform/files/files.h"
#include "platform/prefs/preferences.h"
#include "platform/runtime/format.h"
#include "platform/runtime/uuid.h"

namespace platform::storeaccounts {

using accounts::AccountRef;

namespace {

// False for a null account or one without a type, so the kind checks built on it need no null
// checks of their own.
bool hasType(const AccountRef& account, const char* type) {
  return account && account->accountType() && account->accountType()->identifier() == type;
}

std::string lowercase(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A DSID as text, whatever number type or string it was stored as.
std::optional<std::string> identityText(const Value* value) {
  if (!value) return std::nullopt;
  if (const auto* s = value->asString()) {
    // An empty string counts as no identity; otherwise two records with blank DSIDs would match
    // each other.
    if (s->empty()) return std::nullopt;
    return *s;
  }
  if (value->isInteger()) {
    // The number 42 and the string "42" give the same text, so records that stored a DSID
    // differently still compare equal.
    if (auto n = value->asInt64()) return std::to_string(*n);
  }
  return std::nullopt;
}

}  // namespace

bool isStoreAccount(const AccountRef& account) {
  return hasType(account, accounts::kAccountTypeZuvioStore) ||
         hasType(account, accounts::kAccountTypeZuvioStoreSandbox);
}
bool isSandboxAccount(const AccountRef& account) {
  return hasType(account, accounts::kAccountTypeZuvioStoreSandbox);
}
bool isLocalAccount(const AccountRef& account) {
  // The type check must come first: it rules out a null account before identifier() is called.
  return isStoreAccount(account) && account->identifier() == kLocalAccountBackingIdentifier;
}
bool isCloudAccount(const AccountRef& account) {
  return hasType(account, accounts::kAccountTypeNuvari);
}
bool isIdentityAccount(const AccountRef& account) {
  return hasType(account, accounts::kAccountTypeKelm);
}

bool isDuplicateAccount(const AccountRef& account, const AccountRef& other) {
  if (!isStoreAccount(account) || !isStoreAccount(other)) return false;
  // The same identifier means the same record, which is not a duplicate of itself.
  if (account->identifier() == other->identifier()) return false;
  auto dsid = identityText(account->accountPropertyForKey(kPropertyDSID));
  auto otherDSID = identityText(other->accountPropertyForKey(kPropertyDSID));
  // When both DSIDs are known they decide alone, even if the usernames agree.
  if (dsid && otherDSID) return *dsid == *otherDSID;
  // With just one DSID known the records count as different, and the usernames are not consulted.
  if (dsid || otherDSID) return false;
  // Testing one username for emptiness is enough: if only the other is empty, the comparison below
  // fails anyway.
  if (!account->username() || !other->username() || account->username()->empty()) return false;
  return lowercase(*account->username()) == lowercase(*other->username());
}

AccountRef storeAccountForIdentityAccount(const accounts::AccountStoreRef& store,
                                          const AccountRef& identityAccount) {
  if (!store || !identityAccount) return nullptr;
  auto altDSID = identityText(identityAccount->accountPropertyForKey(kPropertyAltDSID));
  // Without this return, an identity account lacking the property would match the first store
  // account that lacks it too, since two nullopt values compare equal.
  if (!altDSID) return nullptr;
  auto type = store->accountTypeWithAccountTypeIdentifier(accounts::kAccountTypeZuvioStore);
  auto list = store->accountsWithAccountType(type);
  if (!list) return nullptr;
  // The first match in the store's own order wins.
  for (const auto& account : *list) {
    if (identityText(account->accountPropertyForKey(kPropertyAltDSID)) == altDSID) return account;
  }
  return nullptr;
}

std::string hashForLog(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // EVP_Digest returns 0 on failure. The fixed text then stands in for the hash, so the input
  // itself is not logged.
  if (!EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr)) {
    return "<hash unavailable>";
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  // 64 bits of the digest are enough to tell values apart in a log.
  for (unsigned int i = 0; i < 8 && i < length; ++i) {
    // High four bits first, so the byte 0x3f becomes "3f" and the whole result has 16 digits.
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xf]);
  }
  return out;
}

std::string hashForLog(const Value* value) {
  if (!value || value->isNull()) return "(null)";
  // A string is hashed by its own characters, which gives the same result as passing that text to
  // the other overload.
  if (const auto* s = value->asString()) return hashForLog(*s);
  return hashForLog(value->description());
}

std::string hashedDescription(const AccountRef& account) {
  if (!account) return "(null)";
  // hashForLog() takes a pointer, so the username needs a Value that lives until format() returns.
  // Without a username the pointer is null and "(null)" is logged.
  std::optional<Value> username;
  if (account->username()) username = Value(*account->username());
  return format(
      "<ZuvioAccount: backingIdentifier = %@ | accountType = %@ | active = %{BOOL}d | "
      "altDSID = %@ | DSID = %@ | username = %@ | storefront = %@>",
      account->identifier(),
      account->accountType() ? account->accountType()->identifier() : std::string("(null)"),
      account->isActive(), hashForLog(account->accountPropertyForKey(kPropertyAltDSID)),
      hashForLog(account->accountPropertyForKey(kPropertyDSID)),
      hashForLog(username ? &*username : nullptr),
      hashForLog(account->accountPropertyForKey(kPropertyStorefrontIdentifier)));
}

// log_ is built from the members, not the parameters, which have been moved from by then. This
// relies on log_ being declared after both strings.
LogConfig::LogConfig(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)),
      category_(std::move(category)),
      log_(Log::create(subsystem_, category_)) {}

// The flags are copied once; later changes to either configuration do not reach the other.
std::shared_ptr<LogConfig> LogConfig::copyWithCategory(std::string category) const {
  auto copy = std::make_shared<LogConfig>(subsystem_, std::move(category));
  copy->setAllowsLogging(allowsLogging());
  copy->setDebugEnabled(debugEnabled());
  copy->setLogsToDisk(logsToDisk());
  return copy;
}

bool LogConfig::allowsLevel(LogLevel level) const {
  // This switch overrides the rest: with logging off, even enabled debug lines are refused.
  if (!allowsLogging_) return false;
  return level != LogLevel::Debug || debugEnabled_;
}

LogConfigRef sharedAccountsLogConfig() {
  static const LogConfigRef config = std::make_shared<LogConfig>(kLogSubsystem, "Accounts");
  return config;
}

LogConfigRef accountsStorefrontLogConfig() {
  static const LogConfigRef config = std::make_shared<LogConfig>(kLogSubsystem, "Storefront");
  return config;
}

// The pointer refers into the bag's own dictionary, so it must not be used after the bag is gone.
const Value* URLBag::valueForKey(const std::string& key) const {
  auto it = values_.find(Value(key));
  return it == values_.end() ? nullptr : &it->second;
}

std::optional<std::string> URLBag::urlForKey(const std::string& key) const {
  const Value* value = valueForKey(key);
  const std::string* text = value ? value->asString() : nullptr;
  if (!text) return std::nullopt;
  for (const char* scheme : {"https://", "http://"}) {
    std::string_view prefix(scheme);
    if (text->size() > prefix.size() && text->compare(0, prefix.size(), prefix) == 0) return *text;
  }
  return std::nullopt;
}

std::shared_ptr<URLBagLoadOperation> URLBagLoadOperation::create(int bagContextType) {
  // std::make_shared cannot reach the private constructor, hence the plain new.
  return std::shared_ptr<URLBagLoadOperation>(new URLBagLoadOperation(bagContextType));
}

// Takes no lock, so call it before the operation is started.
void URLBagLoadOperation::setCompletion(Completion completion) { completion_ = std::move(completion); }

void URLBagLoadOperation::main() {
  ErrorRef error;
  // The fetch may block, so it runs before the mutex is taken and bag() and error() stay readable
  // meanwhile.
  auto bag = StoreServices::shared()->fetchBag(contextType_, &error);
  // Guarantees that a load without a bag has an error, even if the backend gave none.
  if (!bag && !error) error = Error::make(kErrorDomain, kErrorBagUnavailable);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bag_ = bag;
    error_ = bag ? nullptr : error;
  }
  // Runs after the outcome is stored and the lock released, so the completion can call bag() or
  // error() without deadlock.
  if (completion_) completion_(bag, bag ? nullptr : error);
}

URLBagRef URLBagLoadOperation::bag() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bag_;
}

ErrorRef URLBagLoadOperation::error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

namespace {

bool preferenceFlag(const char* key) {
  auto value = PreferencesStore::shared()->copyValue(kPreferenceDomain, key);
  // A missing value, or one that asBool() cannot read, counts as off.
  return value && value->asBool().value_or(false);
}

// The switches are read from preferences at each call and not cached here, so the object's only
// state is the lock for its log file.
class HostStoreServices : public StoreServices {
 public:
  bool isRunningUnitTests() override { return false; }
  bool accountStoreChangeNotificationsDisabled() override {
    return preferenceFlag(kDisableAccountStoreChangeNotificationsKey);
  }
  bool allowsDuplicateAccounts() override { return preferenceFlag(kAllowDuplicateAccountsKey); }
  bool sandboxAccountUIEnabled() override { return preferenceFlag(kSandboxAccountUIKey); }
  void setSandboxAccountUIEnabled(bool enabled) override {
    auto prefs = PreferencesStore::shared();
    prefs->setValue(kPreferenceDomain, kSandboxAccountUIKey, Value(enabled));
    prefs->synchronize(kPreferenceDomain);
  }
  // Eight characters of a random UUID tie log lines together but do not guarantee uniqueness.
  std::string makeLogKey() override { return UUID::random().string().substr(0, 8); }
  std::shared_ptr<OperationQueue> mainOperationQueue() override {
    static const auto queue = OperationQueue::create("com.orvix.zuviostore.main");
    return queue;
  }
  // No store server is reachable from this host.
  URLBagRef fetchBag(int, ErrorRef* error) override {
    if (error) *error = Error::make(kErrorDomain, kErrorBagUnavailable);
    return nullptr;
  }
  OperationRef logoutOperation(const AccountRef&, const std::string&) override {
    // An empty operation instead of nullptr lets callers queue it like a real logout.
    return Operation::withBlock([] {});
  }
  void removeCookiesForAccount(const AccountRef&, const std::string&) override {}
  void removeSubscriptionStatusDefaultsForAccountID(const Value*) override {}
  bool hasWishlistForAccountID(int64_t) override { return false; }
  void deleteWishlistBackingStoreForAccountID(int64_t) override {}
  void syncPrivacyAcknowledgement(const AccountRef&, const std::string&) override {}
  std::shared_ptr<RadioLibraryDataModel> radioLibraryDataModel() override { return nullptr; }
  std::string sharedResourcesDirectory() override {
    const char* dir = std::getenv("VESK_SHARED_RESOURCES_DIR");
    return dir && *dir ? dir : "/var/mobile";
  }
  // Lines go to "accounts.log" in VESK_STORE_LOG_DIR when it is set; nowhere otherwise.
  void writeFileLog(LogLevel level, const std::string& category, const std::string& text) override {
    const char* dir = std::getenv("VESK_STORE_LOG_DIR");
    if (!dir || !*dir) return;
    // The file is opened and closed for each line; the lock keeps lines from different threads
    // from mixing.
    std::lock_guard<std::mutex> lock(fileMutex_);
    std::ofstream out(files::joinPath(dir, "accounts.log"), std::ios::app);
    out << logLevelName(level) << ' ' << category << ' ' << text << '\n';
  }

 private:
  std::mutex fileMutex_;
};

// Being a function-local static, the mutex exists from its first use, even during static
// initialisation elsewhere.
std::mutex& servicesMutex() {
  static std::mutex m;
  return m;
}
// Hands out a reference to the shared slot, so hold servicesMutex() while reading or assigning it.
std::shared_ptr<StoreServices>& installedServices() {
  static std::shared_ptr<StoreServices> services;
  return services;
}

}  // namespace

std::shared_ptr<StoreServices> StoreServices::shared() {
  std::lock_guard<std::mutex> lock(servicesMutex());
  // Also covers install(nullptr): the next call finds the slot empty and creates a new host
  // backend.
  if (!installedServices()) installedServices() = std::make_shared<HostStoreServices>();
  return installedServices();
}

// The result is null if nothing was in place yet. Passing it to install() again restores the
// earlier state.
std::shared_ptr<StoreServices> StoreServices::install(std::shared_ptr<StoreServices> services) {
  std::lock_guard<std::mutex> lock(servicesMutex());
  auto previous = installedServices();
  installedServices() = std::move(services);
  return previous;
}

}  // namespace platform::storeaccounts
