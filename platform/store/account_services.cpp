/*
 * Holds the one process-wide slot for the account services, which shared() reads and install()
 * swaps, and supplies the host backend that shared() builds when the slot is empty. That backend
 * reads its flags from the preference domain and two directories from environment variables, and
 * gives empty or do-nothing results for store work. One mutex guards the slot; another, inside the
 * backend, guards its log file.
 */
#include "platform/store/account_services.h"

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "platform/files/files.h"
#include "platform/prefs/preferences.h"
#include "platform/runtime/uuid.h"
#include "platform/store/account.h"

namespace platform::store {

using accounts::AccountRef;

namespace {

// A missing key and a value that does not read as a bool both count as false, so a flag stays off
// until it is set.
bool preferenceFlag(const char* key) {
  auto value = PreferencesStore::shared()->copyValue(kPreferenceDomain, key);
  return value && value->asBool().value_or(false);
}

class HostAccountServices : public AccountServices {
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
  std::string makeLogKey() override { return UUID::random().string().substr(0, 8); }
  std::shared_ptr<OperationQueue> mainOperationQueue() override {
    static const auto queue = OperationQueue::create("com.orvix.zuviostore.main");
    return queue;
  }
  // No store server is reachable from this host.
  URLBagRef fetchBag(int, ErrorRef* error) override {
    if (error) *error = Error::make(kBagErrorDomain, kErrorBagUnavailable);
    return nullptr;
  }
  // An empty operation rather than nullptr, so a caller can queue it like a real logout.
  OperationRef logoutOperation(const AccountRef&, const std::string&) override {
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
    // Unset and empty variables are treated alike, so this backend never returns an empty path.
    return dir && *dir ? dir : "/var/mobile";
  }
  // Lines go to "accounts.log" in VESK_STORE_LOG_DIR when it is set; nowhere otherwise.
  void writeFileLog(LogLevel level, const std::string& category, const std::string& text) override {
    const char* dir = std::getenv("VESK_STORE_LOG_DIR");
    if (!dir || !*dir) return;
    std::lock_guard<std::mutex> lock(fileMutex_);
    // Declared after the lock, so the stream is flushed and closed before the mutex is released
    // and lines from two threads do not mix. If the file cannot be opened, the line is dropped
    // silently.
    std::ofstream out(files::joinPath(dir, "accounts.log"), std::ios::app);
    out << logLevelName(level) << ' ' << category << ' ' << text << '\n';
  }

 private:
  std::mutex fileMutex_;
};

std::mutex& servicesMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<AccountServices>& installedServices() {
  static std::shared_ptr<AccountServices> services;
  return services;
}

}  // namespace

std::shared_ptr<AccountServices> AccountServices::shared() {
  std::lock_guard<std::mutex> lock(servicesMutex());
  // The check and the creation share one lock, so two first callers cannot each build a backend.
  if (!installedServices()) installedServices() = std::make_shared<HostAccountServices>();
  return installedServices();
}

std::shared_ptr<AccountServices> AccountServices::install(std::shared_ptr<AccountServices> services) {
  std::lock_guard<std::mutex> lock(servicesMutex());
  // Keeps the old backend alive past the unlock, so its destructor does not run under the mutex.
  // Passing the result back to install() undoes the swap; nullptr, returned when the slot was
  // empty, makes the next shared() build a host backend.
  auto previous = installedServices();
  installedServices() = std::move(services);
  return previous;
}

}  // namespace platform::store
