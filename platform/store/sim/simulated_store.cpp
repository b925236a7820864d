/*
 * Simulates a whole store in memory: tests script it through SimulatedStore, and code under test
 * reaches the same state through the StoreServices calls of its Backend. A typical call first adds
 * a line to the call log, then copies the scripted answer under the mutex and queues the
 * completion on the caller's queue, so later script changes do not alter an answer already queued.
 * Bag loads can instead be parked and answered when the test releases them. Changes of account or
 * subscriber state also post notifications, which go out after the mutex is released so that
 * observers can query the store.
 */
#include "platform/store/sim/simulated_store.h"

#include <mutex>

#include "platform/notificationcenter/notification_center.h"
#include "platform/store/json.h"
#include "platform/time/clock.h"

namespace platform::store::sim {

using accounts::AccountRef;

namespace {
// The answer for a URL that has neither a page nor a failure scripted.
ErrorRef unreachable() {
  return Error::withDescription(kLoadErrorDomain, kLoadErrorNotConnected, "The store cannot be reached.");
}
// An absent value and a value that is not a dictionary both give a null bag, which the callers
// treat as "no bag".
URLBagRef bagOf(const std::optional<Value>& value) {
  const auto* dictionary = value ? value->asDictionary() : nullptr;
  return dictionary ? std::make_shared<const URLBag>(*dictionary) : nullptr;
}
}  // namespace

// Holds the script and the records. It must be owned by a shared_ptr, because logout operations
// and radio models take weak pointers from it. The mutex is not recursive, and record(), get() and
// set() lock it themselves, so a method has to call them before it takes the lock or after it has
// let go.
class SimulatedStore::Backend final : public StoreServices, public std::enable_shared_from_this<Backend> {
 public:
  // Holds the Backend weakly: a model kept after the store is gone does nothing on deleteAllData()
  // and does not keep the store's state alive.
  class RadioModel final : public RadioLibraryDataModel {
   public:
    explicit RadioModel(std::weak_ptr<Backend> backend) : backend_(std::move(backend)) {}
    void deleteAllData() override {
      if (auto backend = backend_.lock()) backend->record("radio deleteAllData");
    }

   private:
    std::weak_ptr<Backend> backend_;
  };

  // A bag load parked while loads hang, with its own queue so that the late answer arrives where
  // the caller asked for it.
  struct HeldBagLoad {
    int64_t bagType;
    DispatchQueueRef queue;
    BagCompletion completion;
  };

  // Locks the mutex itself; calling it with the mutex already held would deadlock.
  void record(std::string line) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(line));
  }
  // Returns a copy made under the lock, so the caller can use the value after another thread has
  // changed the field.
  template <typename T>
  T get(T Backend::*field) {
    std::lock_guard lock(mutex);
    return this->*field;
  }
  template <typename T>
  void set(T Backend::*field, T value) {
    std::lock_guard lock(mutex);
    this->*field = std::move(value);
  }

  // --- accounts ---
  std::optional<uint64_t> activeAccountDSID() override { return get(&Backend::dsid); }
  uint64_t cloudLibraryAccountID() override { return get(&Backend::cloudLibrary); }
  uint64_t cloudMusicLibraryAccountID() override { return get(&Backend::cloudMusic); }
  void getPropertiesForActiveAccount(DispatchQueueRef queue, PropertiesCompletion completion) override {
    record("getPropertiesForActiveAccount");
    std::lock_guard lock(mutex);
    // The block captures copies of the properties and the error as they are now, and is queued
    // instead of being called here with the mutex held.
    if (completion) queue->async([completion, p = properties, e = propertiesError] { completion(p, e); });
  }
  void requestClientToken(DispatchQueueRef queue, TokenCompletion completion) override {
    record("requestClientToken");
    std::lock_guard lock(mutex);
    if (completion) queue->async([completion, t = token, e = tokenError] { completion(t, e); });
  }
  bool isRunningUnitTests() override { return get(&Backend::unitTests); }
  bool accountStoreChangeNotificationsDisabled() override { return get(&Backend::notificationsDisabled); }
  bool allowsDuplicateAccounts() override { return get(&Backend::allowDuplicates); }
  bool sandboxAccountUIEnabled() override { return get(&Backend::sandboxUI); }
  // The switch made by the code under test is logged, while the test's own
  // SimulatedStore::setSandboxAccountUIEnabled() changes the same flag without a line.
  void setSandboxAccountUIEnabled(bool enabled) override {
    set(&Backend::sandboxUI, enabled);
    record(std::string("sandboxUI ") + (enabled ? "YES" : "NO"));
  }
  std::string makeLogKey() override {
    std::lock_guard lock(mutex);
    // Incremented before use, so the keys run LK1, LK2 and so on; clearRecords() does not restart
    // them.
    return "LK" + std::to_string(++logKeys);
  }
  // Read without the lock because the pointer is set at construction and not reassigned
  // afterwards.
  std::shared_ptr<OperationQueue> mainOperationQueue() override { return operationQueue; }
  OperationRef logoutOperation(const AccountRef& account, const std::string& logKey) override {
    // The text is fixed when the operation is made but logged only when it runs, so a logout that
    // was created and never run leaves no line.
    std::string line = "logout " + account->identifier() + " [" + logKey + "]";
    // Weak, because the operation may sit in the Backend's own queue and a strong pointer there
    // would form a cycle.
    std::weak_ptr<Backend> weak = shared_from_this();
    return Operation::withBlock([weak, line] {
      if (auto self = weak.lock()) self->record(line);
    });
  }
  bool hasWishlistForAccountID(int64_t accountID) override {
    std::lock_guard lock(mutex);
    return wishlists.count(accountID) > 0;
  }
  void deleteWishlistBackingStoreForAccountID(int64_t accountID) override {
    {
      std::lock_guard lock(mutex);
      // After this hasWishlistForAccountID() answers false. An ID without a wishlist erases
      // nothing but is still logged below.
      wishlists.erase(accountID);
    }
    record("wishlist delete " + std::to_string(accountID));
  }
  void syncPrivacyAcknowledgement(const AccountRef& account, const std::string& url) override {
    record("privacySync " + account->identifier() + " " + url);
  }
  std::string sharedResourcesDirectory() override { return get(&Backend::resourcesDirectory); }
  void writeFileLog(LogLevel level, const std::string& category, const std::string& text) override {
    std::lock_guard lock(mutex);
    // File log lines have a list of their own, so they do not count in calls() or callCount().
    fileLines.push_back({level, category, text});
  }

  // --- the bag ---
  void loadBag(int64_t bagType, DispatchQueueRef queue, BagCompletion completion) override {
    // The bag type is logged, but the answer is the same scripted bag for any type; the bags per
    // type are served by urlBagForType() alone.
    record("bag " + std::to_string(bagType));
    std::lock_guard lock(mutex);
    // Counted before the hang check, so a parked load is already part of bagLoads().
    ++bagLoadCount;
    if (bagHangs) {
      // The completion stays unanswered until setBagLoadHangs(false) or the end of the store
      // releases it.
      held.push_back({bagType, std::move(queue), std::move(completion)});
      return;
    }
    answerBagLoad(queue, std::move(completion));
  }
  // Answers at once from the bags per type, with null for a type that has none; it neither waits
  // on a hang nor counts as a bag load.
  URLBagRef urlBagForType(int64_t bagType) override {
    record("urlBagForType " + std::to_string(bagType));
    std::lock_guard lock(mutex);
    auto it = typedBags.find(bagType);
    return it == typedBags.end() ? nullptr : it->second;
  }
  // Called with the mutex held.
  void answerBagLoad(const DispatchQueueRef& queue, BagCompletion completion) {
    if (!completion) return;
    // A scripted error wins over a scripted bag, so the completion never receives both.
    URLBagRef answer = bagError ? nullptr : bag;
    ErrorRef error = bagError;
    // With neither a bag nor an error scripted, the completion gets kErrorBagUnavailable, so a
    // null bag always comes with an error.
    if (!answer && !error) error = Error::make(kBagErrorDomain, kErrorBagUnavailable);
    queue->async([completion, answer, error] { completion(answer, error); });
  }
  // Clearing the flag and answering the parked loads happen under one lock, so no load can be
  // parked in between and left behind.
  void releaseHeldBagLoads() {
    std::lock_guard lock(mutex);
    bagHangs = false;
    // Answers are chosen now, not when the load was asked for: a load parked before setBag()
    // receives the bag set since then.
    for (auto& load : held) answerBagLoad(load.queue, std::move(load.completion));
    held.clear();
  }

  // --- signed requests ---
  void performSignedRequest(const SignedRequest& request, DispatchQueueRef queue, BodyCompletion completion) override {
    record("signedRequest " + request.url);
    std::lock_guard lock(mutex);
    // The whole request is kept beside its log line, so a test can check more than the URL.
    signed_.push_back(request);
    std::optional<Data> body;
    ErrorRef error;
    // Failures are looked up before pages, so a URL that has both fails.
    if (auto f = failures.find(request.url); f != failures.end()) {
      error = f->second;
    } else if (auto p = pages.find(request.url); p != pages.end()) {
      // The page text is copied byte for byte into the body, without any conversion.
      body = Data(p->second.begin(), p->second.end());
    } else {
      error = unreachable();
    }
    if (completion) queue->async([completion, body, error] { completion(body, error); });
  }
  void performStoreRequest(const std::string& bagKey, const std::map<std::string, std::string>& parameters,
                           uint64_t requestDSID, DispatchQueueRef queue, ErrorCompletion completion) override {
    record("storeRequest " + bagKey);
    std::lock_guard lock(mutex);
    storeRequests_.push_back({bagKey, parameters, requestDSID});
    if (completion) queue->async([completion, e = storeRequestError] { completion(e); });
  }

  // --- subscription ---
  bool isMusicSubscriber() override {
    std::lock_guard lock(mutex);
    // Counted instead of logged, so these queries show up in subscriberQueries() and not in
    // calls().
    ++subscriberQueryCount;
    return subscriber;
  }
  void getSubscriptionStatus(DispatchQueueRef queue, StatusCompletion completion) override {
    record("getSubscriptionStatus");
    std::lock_guard lock(mutex);
    if (completion) queue->async([completion, s = status, e = statusError] { completion(s, e); });
  }
  void removeSubscriptionStatusDefaultsForAccountID(const Value* accountID) override {
    // A null account ID is logged as "(null)", which keeps such a call visible in the log.
    record("subscriptionStatus " + (accountID ? accountID->description() : std::string("(null)")));
  }

  // --- cookies ---
  std::optional<std::string> cookieValue(const std::string& name, uint64_t cookieDSID) override {
    std::lock_guard lock(mutex);
    // Name and DSID must both match; a cookie set for DSID 5 is not found when asked for DSID 6.
    const auto it = cookies.find({name, cookieDSID});
    if (it == cookies.end()) return std::nullopt;
    return it->second;
  }
  void removeCookiesForAccount(const AccountRef& account, const std::string& logKey) override {
    // Only the request is logged; the scripted cookies stay readable through cookieValue().
    record("cookies " + account->identifier() + " [" + logKey + "]");
  }

  // --- library ---
  void lookupItem(uint64_t storeIdentifier, DispatchQueueRef queue, LookupCompletion completion) override {
    record("lookupItem " + std::to_string(storeIdentifier));
    std::lock_guard lock(mutex);
    std::vector<StoreItem> items;
    // This error stands for identifiers without a script. A scripted entry replaces it below, also
    // with a null error, which is how a lookup succeeds, even with an empty item list.
    ErrorRef error = Error::withDescription(kMediaClientErrorDomain, kErrorNoResponse, "The item could not be found.");
    if (const auto it = lookups.find(storeIdentifier); it != lookups.end()) {
      items = it->second.first;
      error = it->second.second;
    }
    if (completion) queue->async([completion, items, error] { completion(items, error); });
  }
  void addToAcousticRecognitionHistory(uint64_t historyDSID, int64_t storeID, const std::string& affiliateID,
                                       DispatchQueueRef queue, ErrorCompletion completion) override {
    record("acoustic " + std::to_string(historyDSID) + " " + std::to_string(storeID) + " " + affiliateID);
    std::lock_guard lock(mutex);
    if (completion) queue->async([completion, e = acousticError] { completion(e); });
  }
  void becomeActive(DispatchQueueRef queue, std::function<void()> completion) override {
    record("becomeActive");
    // Always succeeds and reads no scripted state, so the mutex is not needed here.
    if (completion) queue->async(std::move(completion));
  }
  bool isCloudLibraryEnabled() override { return get(&Backend::cloudEnabled); }
  int64_t onDiskDatabaseRevision() override { return get(&Backend::revision); }
  void addStoreItemToLibrary(int64_t storeID, DispatchQueueRef queue, ErrorCompletion completion) override {
    record("addStoreItemToLibrary " + std::to_string(storeID));
    // The literal name is the key setCloudError() has to use for this call; it carries no
    // arguments, so the error applies whatever the store ID is.
    answerCloud("addStoreItemToLibrary", queue, std::move(completion));
  }
  void addItemToPlaylist(uint64_t cloudLibraryID, uint64_t playlist, DispatchQueueRef queue,
                         ErrorCompletion completion) override {
    record("addItemToPlaylist " + std::to_string(cloudLibraryID) + " " + std::to_string(playlist));
    answerCloud("addItemToPlaylist", queue, std::move(completion));
  }
  void addStoreItemToPlaylist(int64_t storeID, uint64_t playlist, DispatchQueueRef queue,
                              ErrorCompletion completion) override {
    record("addStoreItemToPlaylist " + std::to_string(storeID) + " " + std::to_string(playlist));
    answerCloud("addStoreItemToPlaylist", queue, std::move(completion));
  }
  // Reads back what setPlaylistItemIDs() or a successful setPlaylistTrackList() stored last; an
  // unknown playlist gives an empty list, not an error.
  std::vector<CloudItemID> playlistItemIDs(uint64_t playlist) override {
    std::lock_guard lock(mutex);
    const auto it = playlistItems.find(playlist);
    return it == playlistItems.end() ? std::vector<CloudItemID>{} : it->second;
  }
  void setPlaylistTrackList(uint64_t playlist, std::vector<CloudItemID> items, DispatchQueueRef queue,
                            ErrorCompletion completion) override {
    // Builds one line of identifier:type pairs. For playlist 7 with items (3, 0) and (4, 1) it
    // reads "setPlaylistTrackList 7 [3:0,4:1]", and an empty list ends in "[]".
    std::string line = "setPlaylistTrackList " + std::to_string(playlist) + " [";
    for (size_t i = 0; i < items.size(); ++i) {
      line += (i ? "," : "") + std::to_string(items[i].identifier) + ":" + std::to_string(items[i].type);
    }
    record(line + "]");
    {
      std::lock_guard lock(mutex);
      const auto error = cloudErrors.find("setPlaylistTrackList");
      // The new list is stored only if no error is scripted for this operation, so a failed call
      // leaves the playlist as it was. An entry holding a null error counts as success.
      if (error == cloudErrors.end() || !error->second) playlistItems[playlist] = items;
    }
    // Called after the block above has released the mutex, since answerCloud() locks it again.
    answerCloud("setPlaylistTrackList", queue, std::move(completion));
  }
  void updateCloudLibrary(int64_t reason, DispatchQueueRef queue, ErrorCompletion completion) override {
    record("updateCloudLibrary " + std::to_string(reason));
    answerCloud("updateCloudLibrary", queue, std::move(completion));
  }
  void isApplicationInstalled(const std::string& bundleIdentifier, DispatchQueueRef queue,
                              std::function<void(bool)> completion) override {
    record("isApplicationInstalled " + bundleIdentifier);
    // An app that was never scripted counts as not installed and is answered without delay.
    std::pair<bool, double> state{false, 0};
    {
      std::lock_guard lock(mutex);
      if (const auto it = installed.find(bundleIdentifier); it != installed.end()) state = it->second;
    }
    // A negative latency means the question is logged but its completion is never called.
    if (!completion || state.second < 0) return;
    // Even a latency of 0 goes through the queue, so the answer does not arrive inside this call.
    queue->after(Clock::secondsToNanos(state.second), [completion, answer = state.first] { completion(answer); });
  }
  std::shared_ptr<RadioLibraryDataModel> radioLibraryDataModel() override {
    // Without an installed radio library there is no model at all, and callers must handle null.
    if (!get(&Backend::radioInstalled)) return nullptr;
    return std::make_shared<RadioModel>(weak_from_this());
  }

  // The shared ending of the cloud calls: it looks up the error by operation name and queues the
  // completion. A name without an entry gives a null error, which means success. It must be called
  // without the mutex.
  void answerCloud(const std::string& operation, const DispatchQueueRef& queue, ErrorCompletion completion) {
    ErrorRef error;
    {
      std::lock_guard lock(mutex);
      if (const auto it = cloudErrors.find(operation); it != cloudErrors.end()) error = it->second;
    }
    if (completion) queue->async([completion, error] { completion(error); });
  }

  // Guards the fields below, apart from operationQueue, whose pointer does not change.
  mutable std::mutex mutex;
  std::vector<std::string> calls;
  // Accounts.
  std::optional<uint64_t> dsid;
  bool subscriber = false;
  uint64_t cloudLibrary = 0, cloudMusic = 0;
  std::optional<AccountProperties> properties;
  ErrorRef propertiesError;
  std::optional<std::string> token;
  ErrorRef tokenError;
  bool unitTests = false, notificationsDisabled = false, allowDuplicates = false, sandboxUI = false;
  bool radioInstalled = false;
  std::set<int64_t> wishlists;
  std::string resourcesDirectory;
  uint64_t logKeys = 0;
  std::vector<FileLogLine> fileLines;
  std::shared_ptr<OperationQueue> operationQueue = OperationQueue::create("com.orvix.zuviostore.main.sim");
  // The bag.
  URLBagRef bag;
  ErrorRef bagError;
  bool bagHangs = false;
  // Loads waiting for release, answered in the order they arrived.
  std::vector<HeldBagLoad> held;
  std::map<int64_t, URLBagRef> typedBags;
  size_t bagLoadCount = 0;
  // Requests.
  std::map<std::string, std::string> pages;
  // Takes priority over pages for the same URL.
  std::map<std::string, ErrorRef> failures;
  // The trailing underscore is needed because "signed" is a C++ keyword.
  std::vector<SignedRequest> signed_;
  std::vector<StoreRequest> storeRequests_;
  ErrorRef storeRequestError;
  // Subscription, cookies, library.
  std::optional<SubscriptionStatus> status;
  ErrorRef statusError;
  size_t subscriberQueryCount = 0;
  std::map<std::pair<std::string, uint64_t>, std::string> cookies;
  std::map<uint64_t, std::pair<std::vector<StoreItem>, ErrorRef>> lookups;
  ErrorRef acousticError;
  bool cloudEnabled = false;
  int64_t revision = 0;
  std::map<std::string, ErrorRef> cloudErrors;
  std::map<uint64_t, std::vector<CloudItemID>> playlistItems;
  // Installed flag and latency in seconds for each bundle identifier.
  std::map<std::string, std::pair<bool, double>> installed;
};

SimulatedStore::SimulatedStore() : backend_(std::make_shared<Backend>()) {}

SimulatedStore::~SimulatedStore() {
  // Parked loads are queued for an answer here, since no later call could release them.
  backend_->releaseHeldBagLoads();
  // Waits for operations still in the queue, so a logout running there can lock its weak pointer
  // and write its line before the Backend goes.
  backend_->operationQueue->waitUntilAllOperationsAreFinished();
}

void SimulatedStore::setActiveAccountDSID(std::optional<uint64_t> dsid) {
  // DSID 0 means no account, so setting 0 when none is active is no change and posts nothing.
  if (dsid == 0u) dsid = std::nullopt;
  {
    std::lock_guard lock(backend_->mutex);
    // An unchanged account returns early, so observers hear only of real changes.
    if (backend_->dsid == dsid) return;
    backend_->dsid = dsid;
  }
  // Posted after the lock is released: an observer that asks for activeAccountDSID() during the
  // notification would otherwise deadlock on the mutex.
  NotificationCenter::shared()->postNotificationName_userInfo(kAccountStoreDidChangeNotification);
}
void SimulatedStore::setMusicSubscriber(bool subscriber) {
  {
    std::lock_guard lock(backend_->mutex);
    // As with the account, setting the same state again posts nothing.
    if (backend_->subscriber == subscriber) return;
    backend_->subscriber = subscriber;
  }
  NotificationCenter::shared()->postNotificationName_userInfo(kSubscriptionStatusDidChangeNotification);
}
// Sets up a starting state without any notification, unlike the two setters above. Here too DSID 0
// means no account.
void SimulatedStore::setInitialAccount(uint64_t dsid, bool subscriber) {
  std::lock_guard lock(backend_->mutex);
  backend_->dsid = dsid == 0 ? std::nullopt : std::optional<uint64_t>(dsid);
  backend_->subscriber = subscriber;
}
void SimulatedStore::setCloudAccountIDs(uint64_t library, uint64_t musicLibrary) {
  std::lock_guard lock(backend_->mutex);
  backend_->cloudLibrary = library;
  backend_->cloudMusic = musicLibrary;
}
void SimulatedStore::setActiveAccountProperties(std::optional<AccountProperties> properties, ErrorRef error) {
  // Properties and error change under one lock, so a request cannot see the new value with the old
  // error.
  std::lock_guard lock(backend_->mutex);
  backend_->properties = properties;
  backend_->propertiesError = std::move(error);
}
void SimulatedStore::setClientToken(std::optional<std::string> token, ErrorRef error) {
  std::lock_guard lock(backend_->mutex);
  backend_->token = std::move(token);
  backend_->tokenError = std::move(error);
}
void SimulatedStore::setRunningUnitTests(bool on) { backend_.set(&Backend::unitTests, on); }
void SimulatedStore::setChangeNotificationsDisabled(bool on) { backend_.set(&Backend::notificationsDisabled, on); }
void SimulatedStore::setAllowsDuplicateAccounts(bool on) { backend_.set(&Backend::allowDuplicates, on); }
void SimulatedStore::setSandboxAccountUIEnabled(bool on) { backend_.set(&Backend::sandboxUI, on); }
bool SimulatedStore::sandboxAccountUIEnabled() const { return backend_.read(&Backend::sandboxUI); }
void SimulatedStore::setWishlistAccountIDs(std::set<int64_t> ids) { backend_.set(&Backend::wishlists, std::move(ids)); }
void SimulatedStore::setSharedResourcesDirectory(std::string directory) {
  backend_.set(&Backend::resourcesDirectory, std::move(directory));
}

void SimulatedStore::setBag(std::optional<Value> bag) {
  std::lock_guard lock(backend_->mutex);
  backend_->bag = bagOf(bag);
  // An earlier error would hide the new bag in answerBagLoad(), so it is cleared here. Passing
  // nullopt clears both, and loads then fail with kErrorBagUnavailable.
  backend_->bagError = nullptr;
}
// Leaves the scripted bag in place: it is hidden while the error is set and is served again after
// setBagError(nullptr).
void SimulatedStore::setBagError(ErrorRef error) { backend_.set(&Backend::bagError, std::move(error)); }
void SimulatedStore::setBagLoadHangs(bool hangs) {
  if (!hangs) {
    // Turning the hang off also answers the parked loads; it is not just a change for later ones.
    backend_->releaseHeldBagLoads();
    return;
  }
  backend_.set(&Backend::bagHangs, true);
}
void SimulatedStore::setURLBag(int64_t bagType, std::optional<Value> bag) {
  std::lock_guard lock(backend_->mutex);
  if (auto made = bagOf(bag)) {
    backend_->typedBags[bagType] = std::move(made);
  } else {
    // An absent or non-dictionary value removes the entry, so urlBagForType() returns null for
    // that type again.
    backend_->typedBags.erase(bagType);
  }
}

void SimulatedStore::setPage(const std::string& url, std::string body) {
  std::lock_guard lock(backend_->mutex);
  // The old failure has to go, because it would be found first and hide the new page.
  backend_->failures.erase(url);
  backend_->pages[url] = std::move(body);
}
void SimulatedStore::setFailure(const std::string& url, ErrorRef error) {
  std::lock_guard lock(backend_->mutex);
  // A page for the same URL is kept but no longer served; setPage() or removePage() lifts the
  // failure.
  backend_->failures[url] = std::move(error);
}
void SimulatedStore::removePage(const std::string& url) {
  std::lock_guard lock(backend_->mutex);
  backend_->pages.erase(url);
  // Both scripts are dropped, so the URL goes back to the "cannot be reached" answer.
  backend_->failures.erase(url);
}
// Scripts a URL from a value by storing its JSON text as a page. A given error wins even when a
// response is also passed.
void SimulatedStore::setSignedResponse(const std::string& url, std::optional<Value> response, ErrorRef error) {
  std::optional<std::string> text = response ? encodeJSON(*response) : std::nullopt;
  if (text && !error) return setPage(url, std::move(*text));
  // Also reached when there is no response or it cannot be encoded; without an error of its own
  // the URL then fails with kErrorNoResponse.
  setFailure(url, error ? std::move(error) : Error::make(kMediaClientErrorDomain, kErrorNoResponse));
}
void SimulatedStore::setStoreRequestError(ErrorRef error) {
  backend_.set(&Backend::storeRequestError, std::move(error));
}

void SimulatedStore::setSubscriptionStatus(std::optional<SubscriptionStatus> status, ErrorRef error) {
  std::lock_guard lock(backend_->mutex);
  backend_->status = std::move(status);
  backend_->statusError = std::move(error);
}
void SimulatedStore::setCookie(const std::string& name, uint64_t dsid, std::string value) {
  std::lock_guard lock(backend_->mutex);
  backend_->cookies[{name, dsid}] = std::move(value);
}
void SimulatedStore::setLookupItems(uint64_t storeIdentifier, std::vector<StoreItem> items, ErrorRef error) {
  std::lock_guard lock(backend_->mutex);
  // Replaces items and error together, so an error from an earlier script does not linger.
  backend_->lookups[storeIdentifier] = {std::move(items), std::move(error)};
}
void SimulatedStore::setAcousticHistoryError(ErrorRef error) { backend_.set(&Backend::acousticError, std::move(error)); }
void SimulatedStore::setCloudLibraryEnabled(bool enabled) { backend_.set(&Backend::cloudEnabled, enabled); }
void SimulatedStore::setOnDiskDatabaseRevision(int64_t revision) { backend_.set(&Backend::revision, revision); }
void SimulatedStore::setCloudError(const std::string& operation, ErrorRef error) {
  std::lock_guard lock(backend_->mutex);
  // A null error makes the operation succeed again; the entry stays but is treated like a missing
  // one.
  backend_->cloudErrors[operation] = std::move(error);
}
void SimulatedStore::setPlaylistItemIDs(uint64_t playlist, std::vector<CloudItemID> items) {
  std::lock_guard lock(backend_->mutex);
  // Sets the list directly, without a log line and regardless of any error scripted for
  // "setPlaylistTrackList".
  backend_->playlistItems[playlist] = std::move(items);
}
void SimulatedStore::setApplicationInstalled(const std::string& bundleIdentifier, bool installed, double latency) {
  std::lock_guard lock(backend_->mutex);
  // A negative latency is stored as it is and makes isApplicationInstalled() never answer.
  backend_->installed[bundleIdentifier] = {installed, latency};
}
void SimulatedStore::setRadioLibraryInstalled(bool installed) { backend_.set(&Backend::radioInstalled, installed); }

std::vector<std::string> SimulatedStore::calls() const { return backend_.read(&Backend::calls); }
int SimulatedStore::callCount(const std::string& prefix) const {
  std::lock_guard lock(backend_->mutex);
  int n = 0;
  // rfind() with position 0 tests only the start of the line. "addStoreItemTo" counts library and
  // playlist calls alike, "lookupItem 5" also counts "lookupItem 50", and an empty prefix counts
  // every line.
  for (const auto& c : backend_->calls) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}
std::vector<SignedRequest> SimulatedStore::signedRequests() const { return backend_.read(&Backend::signed_); }
std::vector<SimulatedStore::StoreRequest> SimulatedStore::storeRequests() const {
  return backend_.read(&Backend::storeRequests_);
}
size_t SimulatedStore::bagLoads() const { return backend_.read(&Backend::bagLoadCount); }
size_t SimulatedStore::subscriberQueries() const { return backend_.read(&Backend::subscriberQueryCount); }
std::vector<SimulatedStore::FileLogLine> SimulatedStore::fileLogLines() const {
  return backend_.read(&Backend::fileLines);
}
// Clears the call log, the request lists and the two counters, for instance between the phases of
// a test. Scripted answers, parked bag loads, file log lines and the log key counter are kept.
void SimulatedStore::clearRecords() {
  std::lock_guard lock(backend_->mutex);
  backend_->calls.clear();
  backend_->signed_.clear();
  backend_->storeRequests_.clear();
  backend_->bagLoadCount = 0;
  backend_->subscriberQueryCount = 0;
}

}  // namespace platform::store::sim
