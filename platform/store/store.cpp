/*
 * Answers store calls when no other backend is installed, acting as a host with no store server.
 * Calls that take a completion put it on the caller's queue with an error, an empty result or a
 * plain no, and queue nothing when the completion is null. Other queries mostly return fixed empty
 * answers, while flags come from preferences and the directories for shared resources and the log
 * come from environment variables. Clients reach the backend through the slot at the end, which
 * holds its factory.
 */
#include "platform/store/store.h"

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "platform/files/files.h"
#include "platform/prefs/preferences.h"
#include "platform/runtime/uuid.h"

namespace platform::store {

namespace {

using accounts::AccountRef;

// A missing key and a value that does not read as a boolean both count as false.
bool preferenceFlag(const char* key) {
  auto value = PreferencesStore::shared()->copyValue(kPreferenceDomain, key);
  return value && value->asBool().value_or(false);
}

ErrorRef unreachable() {
  return Error::withDescription(kLoadErrorDomain, kLoadErrorNotConnected, "The store cannot be reached.");
}

// A host without a store server: nothing to sign in to, nothing to load, nothing to reset.
class HostStoreServices final : public StoreServices {
 public:
  std::optional<uint64_t> activeAccountDSID() override { return std::nullopt; }
  uint64_t cloudLibraryAccountID() override { return 0; }
  uint64_t cloudMusicLibraryAccountID() override { return 0; }
  void getPropertiesForActiveAccount(DispatchQueueRef queue, PropertiesCompletion completion) override {
    // The block holds its own copy of the completion, since it runs after this call has returned;
    // the error is built only then.
    if (completion) queue->async([completion] { completion(std::nullopt, unreachable()); });
  }
  void requestClientToken(DispatchQueueRef queue, TokenCompletion completion) override {
    // Reports neither a token nor an error, so callers must handle both being absent.
    if (completion) queue->async([completion] { completion(std::nullopt, nullptr); });
  }
  bool isRunningUnitTests() override { return false; }
  bool accountStoreChangeNotificationsDisabled() override {
    return preferenceFlag(kDisableAccountStoreChangeNotificationsKey);
  }
  bool allowsDuplicateAccounts() override { return preferenceFlag(kAllowDuplicateAccountsKey); }
  bool sandboxAccountUIEnabled() override { return preferenceFlag(kSandboxAccountUIKey); }
  // Writes the same domain and key that sandboxAccountUIEnabled reads; nothing is cached here, so
  // the getter asks preferences every time.
  void setSandboxAccountUIEnabled(bool enabled) override {
    auto prefs = PreferencesStore::shared();
    prefs->setValue(kPreferenceDomain, kSandboxAccountUIKey, Value(enabled));
    prefs->synchronize(kPreferenceDomain);
  }
  // Eight characters keep log lines short; keys are very unlikely to repeat, but not guaranteed
  // unique.
  std::string makeLogKey() override { return UUID::random().string().substr(0, 8); }
  std::shared_ptr<OperationQueue> mainOperationQueue() override {
    // Created on the first call and shared from then on, even by a later instance of this backend,
    // because the static belongs to the function and not the object.
    static const auto queue = OperationQueue::create("com.orvix.zuviostore.main");
    return queue;
  }
  // An operation with an empty block rather than null, so callers can queue it and wait for it as
  // for a real logout.
  OperationRef logoutOperation(const AccountRef&, const std::string&) override { return Operation::withBlock([] {}); }
  bool hasWishlistForAccountID(int64_t) override { return false; }
  void deleteWishlistBackingStoreForAccountID(int64_t) override {}
  void syncPrivacyAcknowledgement(const AccountRef&, const std::string&) override {}
  std::string sharedResourcesDirectory() override {
    const char* dir = std::getenv("VESK_SHARED_RESOURCES_DIR");
    return dir && *dir ? dir : "/var/mobile";
  }
  // Lines go to "accounts.log" in VESK_STORE_LOG_DIR when it is set; nowhere otherwise.
  void writeFileLog(LogLevel level, const std::string& category, const std::string& text) override {
    const char* dir = std::getenv("VESK_STORE_LOG_DIR");
    if (!dir || !*dir) return;
    // The lock covers opening, writing and closing, so lines from several threads do not mix. The
    // stream is declared after the lock and so is destroyed first, which flushes the line before
    // the mutex is released. If the file cannot be opened, the line is dropped without an error.
    std::lock_guard<std::mutex> lock(fileMutex_);
    std::ofstream out(files::joinPath(dir, "accounts.log"), std::ios::app);
    out << logLevelName(level) << ' ' << category << ' ' << text << '\n';
  }

  void loadBag(int64_t, DispatchQueueRef queue, BagCompletion completion) override {
    if (completion) {
      queue->async([completion] { completion(nullptr, Error::make(kBagErrorDomain, kErrorBagUnavailable)); });
    }
  }
  URLBagRef urlBagForType(int64_t) override { return nullptr; }

  void performSignedRequest(const SignedRequest&, DispatchQueueRef queue, BodyCompletion completion) override {
    if (completion) queue->async([completion] { completion(std::nullopt, unreachable()); });
  }
  void performStoreRequest(const std::string&, const std::map<std::string, std::string>&, uint64_t,
                           DispatchQueueRef queue, ErrorCompletion completion) override {
    fail(queue, std::move(completion));
  }

  bool isMusicSubscriber() override { return false; }
  void getSubscriptionStatus(DispatchQueueRef queue, StatusCompletion completion) override {
    // The error tells a caller that the status could not be fetched, which the plain false of
    // isMusicSubscriber cannot.
    if (completion) queue->async([completion] { completion(std::nullopt, unreachable()); });
  }
  void removeSubscriptionStatusDefaultsForAccountID(const Value*) override {}

  std::optional<std::string> cookieValue(const std::string&, uint64_t) override { return std::nullopt; }
  void removeCookiesForAccount(const AccountRef&, const std::string&) override {}

  void lookupItem(uint64_t, DispatchQueueRef queue, LookupCompletion completion) override {
    // The list is empty on failure too, so the error is what separates a failed lookup from one
    // that found nothing.
    if (completion) queue->async([completion] { completion({}, unreachable()); });
  }
  void addToAcousticRecognitionHistory(uint64_t, int64_t, const std::string&, DispatchQueueRef queue,
                                       ErrorCompletion completion) override {
    fail(queue, std::move(completion));
  }
  void becomeActive(DispatchQueueRef queue, std::function<void()> completion) override {
    if (completion) queue->async(std::move(completion));
  }
  bool isCloudLibraryEnabled() override { return false; }
  int64_t onDiskDatabaseRevision() override { return 0; }
  void addStoreItemToLibrary(int64_t, DispatchQueueRef queue, ErrorCompletion completion) override {
    fail(queue, std::move(completion));
  }
  void addItemToPlaylist(uint64_t, uint64_t, DispatchQueueRef queue, ErrorCompletion completion) override {
    fail(queue, std::move(completion));
  }
  void addStoreItemToPlaylist(int64_t, uint64_t, DispatchQueueRef queue, ErrorCompletion completion) override {
    fail(queue, std::move(completion));
  }
  std::vector<CloudItemID> playlistItemIDs(uint64_t) override { return {}; }
  void setPlaylistTrackList(uint64_t, std::vector<CloudItemID>, DispatchQueueRef queue,
                            ErrorCompletion completion) override {
    fail(queue, std::move(completion));
  }
  void updateCloudLibrary(int64_t, DispatchQueueRef queue, ErrorCompletion completion) override {
    fail(queue, std::move(completion));
  }
  void isApplicationInstalled(const std::string&, DispatchQueueRef queue, std::function<void(bool)> completion) override {
    if (completion) queue->async([completion] { completion(false); });
  }
  std::shared_ptr<RadioLibraryDataModel> radioLibraryDataModel() override { return nullptr; }

 private:
  // Shared by the calls whose completion takes only an error. The block captures no backend state,
  // so it may run after the backend has been replaced.
  static void fail(const DispatchQueueRef& queue, ErrorCompletion completion) {
    if (completion) queue->async([completion] { completion(unreachable()); });
  }
  std::mutex fileMutex_;
};

}  // namespace

platform::Slot<StoreServices>& StoreServices::slot() {
  // Built on first use, so it does not depend on the initialisation order of other files' globals.
  static platform::Slot<StoreServices> slot("StoreServices", [] { return std::make_shared<HostStoreServices>(); });
  return slot;
}

}  // namespace platform::store
