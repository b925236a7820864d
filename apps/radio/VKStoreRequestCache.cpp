/*
 * Keeps store pages in a dictionary keyed by a string derived from the request, held in memory and
 * saved as one JSON file. Work on the dictionary runs on the serializer queue; saving runs on a
 * second queue that takes a snapshot through the first, so encoding and writing do not block
 * lookups. The dictionary is loaded from the file on first use and again after a memory warning
 * has dropped it. A change of account or subscription empties both memory and file, outside demo
 * mode. Objects come from create(), because start() needs a shared_ptr to exist already.
 */
#include "apps/radio/VKStoreRequestCache.h"

#include <cstdlib>

#include "apps/radio/VKLogging.h"
#include "apps/radio/VKStoreModelRadioRequest.h"
#include "platform/files/files.h"
#include "platform/mediaui/ui.h"
#include "platform/prefs/preferences.h"
#include "platform/store/json.h"
#include "platform/store/store.h"

using platform::Value;

namespace {

const platform::LogRef& cacheLog() { return VKLogForCategory(VKLoggingCategoryGeneral); }

std::string environmentOr(const char* variable, const char* fallback) {
  const char* v = std::getenv(variable);
  // A variable that is set but empty counts as unset and gives the fallback.
  return v && *v ? std::string(v) : std::string(fallback);
}

// The folder the store service keeps its URL caches in, inside the shared caches.
constexpr const char* kStoreURLCacheFolder = "com.orvix.storeservices.URLCache";

}  // namespace

platform::Slot<VKStoreRequestCache>& VKStoreRequestCache::slot() {
  // Allocated once and deliberately not deleted, so the slot stays usable while other static
  // objects are being destroyed at exit.
  static auto* slot = new platform::Slot<VKStoreRequestCache>("VKStoreRequestCache", nullptr);
  return *slot;
}

std::shared_ptr<VKStoreRequestCache> VKStoreRequestCache::sharedCache() { return slot().required(); }

void VKStoreRequestCache::setSharedCache(std::shared_ptr<VKStoreRequestCache> cache) {
  slot().install(std::move(cache));
}

// An explicit directory wins over the environment variable, which wins over the built-in default.
// start() is called here and not in the constructor because weak_from_this() yields nothing until
// a shared_ptr owns the object.
std::shared_ptr<VKStoreRequestCache> VKStoreRequestCache::create(
    std::shared_ptr<platform::store::StoreServices> store, std::shared_ptr<platform::PreferencesStore> preferences,
    std::shared_ptr<platform::NotificationCenter> notificationCenter, std::optional<std::string> documentsDirectory) {
  auto cache = std::shared_ptr<VKStoreRequestCache>(new VKStoreRequestCache(
      std::move(store), std::move(preferences), std::move(notificationCenter),
      documentsDirectory ? *documentsDirectory
                         : environmentOr(kVKDocumentsDirectoryVariable, kVKDefaultDocumentsDirectory)));
  cache->start();
  return cache;
}

VKStoreRequestCache::VKStoreRequestCache(std::shared_ptr<platform::store::StoreServices> store,
                                         std::shared_ptr<platform::PreferencesStore> preferences,
                                         std::shared_ptr<platform::NotificationCenter> notificationCenter,
                                         std::string documentsDirectory)
    : store_(std::move(store)),
      preferences_(std::move(preferences)),
      notificationCenter_(std::move(notificationCenter)),
      documentsDirectory_(std::move(documentsDirectory)),
      serializerQueue_(platform::DispatchQueue::create("com.orvix.VeskRadio.VKStoreRequestCache.serialqueue")),
      persistenceQueue_(
          platform::DispatchQueue::create("com.orvix.VeskRadio.VKStoreRequestCache.persist.serialqueue")) {}

// The observers hold only weak pointers, so they do not keep the cache alive and this destructor
// can run while they are still registered.
VKStoreRequestCache::~VKStoreRequestCache() {
  for (auto& token : observers_) notificationCenter_->removeObserver(token);
}

std::string VKStoreRequestCache::demoCacheLocation() {
  std::string root = environmentOr(kVKSharedCachesDirectoryVariable, kVKDefaultSharedCachesDirectory);
  return platform::files::joinPath(
      platform::files::joinPath(platform::files::joinPath(root, kStoreURLCacheFolder), "com.orvix.VeskRadio"), "Demo");
}

std::string VKStoreRequestCache::cacheFilePath() const {
  // The mode is asked at each call, so loading, saving and clearing pick the demo or the documents
  // directory according to the mode at that moment.
  const std::string directory = platform::mediaui::isStoreDemoMode() ? demoCacheLocation() : documentsDirectory_;
  return platform::files::joinPath(directory, kVKCacheFileName);
}

void VKStoreRequestCache::start() {
  _createDiskCacheIfNecessary();
  const auto& center = notificationCenter_;
  std::weak_ptr<VKStoreRequestCache> weak = weak_from_this();
  // The handlers run on the serializer queue, which every lookup passes.
  observers_.push_back(center->addObserverForName_queue_usingBlock(
      platform::mediaui::kApplicationDidReceiveMemoryWarningNotification, serializerQueue_,
      [weak](const platform::Notification&) {
        if (auto self = weak.lock()) self->_clearInMemoryCache();
      }));
  observers_.push_back(center->addObserverForName_queue_usingBlock(
      platform::store::kAccountStoreDidChangeNotification, serializerQueue_, [weak](const platform::Notification& n) {
        if (auto self = weak.lock()) self->_handleAccountStoreDidChangeNotification(&n);
      }));
  // The account recorded by an earlier run is loaded first and then compared with the current one,
  // so a change made while the app was not running is noticed. If 7 is recorded and the store now
  // reports 9, the cache is cleared and 9 is recorded. Without the load the comparison would start
  // from the member's initial value.
  serializerQueue_->async([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->activeStoreAccountDSID_ = self->_activeStoreDSIDFromPreferences();
    self->_handleAccountStoreDidChangeNotification(nullptr);
  });
  observers_.push_back(center->addObserverForName_queue_usingBlock(
      platform::store::kSubscriptionStatusDidChangeNotification, serializerQueue_,
      [weak](const platform::Notification& n) {
        if (auto self = weak.lock()) self->_handleSubscriptionStatusDidChangeNotification(&n);
      }));
  // The same two steps for the subscription: recorded status first, comparison second.
  serializerQueue_->async([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->isSubscriber_ = self->_isSubscriberFromPreferences();
    self->_handleSubscriptionStatusDidChangeNotification(nullptr);
  });
}

void VKStoreRequestCache::_createDiskCacheIfNecessary() {
  const std::string path = cacheFilePath();
  // An existing file is left untouched, whatever it contains.
  if (platform::files::fileExists(path)) return;
  cacheLog()->logDefault("[Caching] Creating disk cache file");
  size_t slash = path.rfind('/');
  platform::ErrorRef error;
  // A path without a slash has no directory to create. The empty file is written only if this step
  // succeeded, and a failure is logged without stopping the start.
  bool ok = slash == std::string::npos || platform::files::createDirectories(path.substr(0, slash), &error);
  ok = ok && platform::files::writeFileAtomically(path, platform::Data{}, 0644, &error);
  if (!ok) cacheLog()->logError("[Caching] Failed to create disk cache file at %@", path);
}

// A request without a key, such as one by URL, cannot be cached. The key of a top-level request
// depends on the subscription at the time of the call.
std::optional<std::string> VKStoreRequestCache::_requestStringForStoreRequest(const VKStoreModelRadioRequest& request) {
  switch (request.type()) {
    case VKStoreModelRadioRequestTypeTopLevel:
    case VKStoreModelRadioRequestTypeThrumbo1:
    case VKStoreModelRadioRequestTypeStationsMain:
      return VKStoreModelRadioRequest::bagKeyForType(request.type());
    case VKStoreModelRadioRequestTypeGenre:
      return std::string(kVKCacheKeyGenrePrefix) + (request.genre() ? request.genre()->name() : std::string());
    default:
      return std::nullopt;
  }
}

// Has to run on the serializer queue, as its callers do. The reference is good only until the
// dictionary is next dropped, so it must not be kept beyond the current block.
Value::Dictionary& VKStoreRequestCache::inMemoryCache() {
  if (inMemoryCache_) return *inMemoryCache_;
  const std::string path = cacheFilePath();
  platform::files::removeLeftoverTemporaries(path);
  platform::ErrorRef error;
  std::optional<Value> decoded;
  if (auto data = platform::files::readFile(path, &error)) {
    decoded = platform::store::decodeJSON(
        std::string_view(reinterpret_cast<const char*>(data->data()), data->size()), &error);
    // Valid JSON is not enough: an array such as [] decodes but cannot serve as the cache, so it
    // is treated as a failed load.
    if (decoded && !decoded->isDictionary()) {
      decoded.reset();
      error = platform::Error::withDescription(platform::store::kJSONErrorDomain, platform::store::kJSONErrorMalformed,
                                               "not a JSON object");
    }
  }
  if (decoded) {
    inMemoryCache_ = *decoded->asDictionary();
  } else {
    cacheLog()->logError("[Caching] Failed to load dictionary from disk - Error %@",
                         error ? error->safeDescription() : std::string("unknown"));
    // After a failed load an empty dictionary is kept, so later lookups do not read the file
    // again.
    inMemoryCache_ = Value::Dictionary{};
  }
  return *inMemoryCache_;
}

// A page is stored under the request's key, replacing an earlier one; no page means that the entry
// is removed. Both return at once and leave the work to the serializer queue.
void VKStoreRequestCache::storeResponse_forRequest(std::optional<Value> page, const VKStoreModelRadioRequest* request) {
  if (!request) {
    cacheLog()->logError("[Caching] Attempting to cache response for nil request");
    return;
  }
  // Key and label are taken now, on the caller's thread. The block does not use the raw request
  // pointer, so the request may be gone by the time it runs, and a later subscription change does
  // not alter the key.
  auto key = _requestStringForStoreRequest(*request);
  std::string label = request->label();
  auto self = shared_from_this();
  serializerQueue_->async([self, page = std::move(page), key, label] {
    if (page) {
      cacheLog()->logDefault("[Caching] Caching response for %@", label);
      auto& cache = self->inMemoryCache();
      // Without a key the dictionary stays as it is, though a save is still requested below.
      if (key) cache[Value(*key)] = *page;
    } else {
      cacheLog()->logDefault("[Caching] Removing cached response for %@", label);
      auto& cache = self->inMemoryCache();
      if (key) cache.erase(Value(*key));
    }
    cacheLog()->logDefault("[Caching] Queueing up persistence operation");
    self->signalPersistence();
  });
}

std::optional<Value> VKStoreRequestCache::cachedResponseForRequest(const VKStoreModelRadioRequest* request) {
  if (!request) {
    cacheLog()->logError("[Caching] Attempting to fetch cached response for nil request");
    return std::nullopt;
  }
  // A sync onto the serial queue from a block already running on it would wait for itself for
  // ever.
  serializerQueue_->assertNotCurrent("cachedResponseForRequest");
  auto key = _requestStringForStoreRequest(*request);
  std::optional<Value> found;
  // The block waits its turn behind stores queued earlier, so a page stored just before this call
  // is found. The entry is copied out, and the caller's result does not change with the cache.
  serializerQueue_->sync([&] {
    auto& cache = inMemoryCache();
    if (key) {
      auto it = cache.find(Value(*key));
      if (it != cache.end()) found = it->second;
    }
  });
  cacheLog()->logDefault("[Caching] %@ cached response for %@", found ? "Found" : "No", request->label());
  return found;
}

void VKStoreRequestCache::didReceiveLowMemoryWarningNotification(const platform::Notification*) {
  auto self = shared_from_this();
  serializerQueue_->async([self] { self->_clearInMemoryCache(); });
}

// Drops the memory copy only. An empty optional means not loaded, which differs from a loaded
// dictionary without entries: the next use reads the file again.
void VKStoreRequestCache::_clearInMemoryCache() { inMemoryCache_.reset(); }

// Signals merge: one file write serves every store made before it starts.
// The write is queued behind the stores already waiting on the serializer queue, so a
// burst of stores issued together is written once.
void VKStoreRequestCache::signalPersistence() {
  // exchange returns the old value, so only the first signal goes on. If stores A, B and C are
  // queued together, A sets the flag and queues the step below behind B and C; their signals
  // return here, and one write saves all three.
  if (persistencePending_.exchange(true)) return;
  std::weak_ptr<VKStoreRequestCache> weak = weak_from_this();
  serializerQueue_->async([weak] {
    auto self = weak.lock();
    if (!self) return;
    // The weak pointer is locked afresh in this block, so a waiting write does not keep the cache
    // alive and is dropped once the cache is gone.
    self->persistenceQueue_->async([weak] {
      auto self = weak.lock();
      if (!self) return;
      // The flag is cleared before the snapshot is taken. A store that arrives during the write
      // then signals again and gets its own write; if the flag were cleared afterwards, that
      // signal would be swallowed and the change would stay out of the file.
      self->persistencePending_.store(false);
      self->_persistCacheToDisk();
    });
  });
}

void VKStoreRequestCache::_persistCacheToDisk() {
  // Counts runs, including those that find nothing to save or fail.
  ++persistenceRuns_;
  std::optional<Value::Dictionary> snapshot;
  // Waits for the serializer queue, so this method must not be called on it. Encoding and writing
  // then work on the copy.
  serializerQueue_->sync([&] { snapshot = inMemoryCache_; });
  // Nothing is loaded in memory, so the file is left as it is; writing an empty dictionary instead
  // would wipe the saved pages.
  if (!snapshot) {
    cacheLog()->logDefault("[Caching] Nothing to persist");
    return;
  }
  cacheLog()->logDefault("[Caching] Persisting cache to disk...");
  platform::ErrorRef error;
  auto text = platform::store::encodeJSON(Value(*snapshot), &error);
  if (!text) {
    cacheLog()->logError(
        "[Caching] Encountered invalid argument exception. Will not write cache to disk and clear in memory cache. "
        "Exception - %@. Error - %@",
        error ? error->safeDescription() : std::string(), std::string("(null)"));
    // Dropping the memory copy gets rid of the value that could not be encoded, which would
    // otherwise make each later save fail too. The file keeps its last saved content, and the next
    // use loads that.
    serializerQueue_->sync([&] { _clearInMemoryCache(); });
    return;
  }
  // Written whole or not at all, so a crash never leaves half a file.
  if (platform::files::writeFileAtomically(cacheFilePath(), platform::Data(text->begin(), text->end()), 0644, &error)) {
    cacheLog()->logDefault("[Caching] Persisted cache to disk");
  } else {
    // A failed write leaves the memory copy in place, so lookups go on working and the next save
    // tries again with the full dictionary.
    cacheLog()->logError("[Caching] Failed to persist cache to disk - %@",
                         error ? error->safeDescription() : std::string());
  }
}

// Called on the serializer queue by the two change handlers. In demo mode it does nothing, so the
// demo pages survive account and subscription changes.
void VKStoreRequestCache::_clearCache() {
  if (platform::mediaui::isStoreDemoMode()) return;
  inMemoryCache_.reset();
  platform::ErrorRef error;
  const std::string path = cacheFilePath();
  // A file that is already missing is the wanted result and is not logged as an error.
  if (!platform::files::removeFile(path, &error) && !platform::files::isNoSuchFileError(error)) {
    cacheLog()->logError("[Caching] Failed to clear disk cache - Error %@",
                         error ? error->safeDescription() : std::string());
  }
}

// Gives 0 when nothing usable is recorded, the same value the account handler uses for no active
// account. A first start without an account therefore sees no change and clears nothing.
uint64_t VKStoreRequestCache::_activeStoreDSIDFromPreferences() {
  const auto& prefs = preferences_;
  prefs->synchronize(kVKRadioPreferencesDomain);
  auto value = prefs->copyValue(kVKRadioPreferencesDomain, kVKPreferencesCacheActiveDSIDKey);
  return value ? value->asUInt64().value_or(0) : 0;
}

// A missing or unusable record counts as not subscribed, so a first start of a subscriber is
// treated as a change.
bool VKStoreRequestCache::_isSubscriberFromPreferences() {
  const auto& prefs = preferences_;
  prefs->synchronize(kVKRadioPreferencesDomain);
  auto value = prefs->copyValue(kVKRadioPreferencesDomain, kVKPreferencesCacheSubscriberStatusKey);
  return value && value->asBool().value_or(false);
}

// Off the serializer queue it queues itself there, because the account number and the dictionary
// are used on that queue. The notification is not read: the current account is asked from the
// store, which is why start() can pass null.
void VKStoreRequestCache::_handleAccountStoreDidChangeNotification(const platform::Notification*) {
  if (!serializerQueue_->isCurrent()) {
    auto self = shared_from_this();
    serializerQueue_->async([self] { self->_handleAccountStoreDidChangeNotification(nullptr); });
    return;
  }
  uint64_t dsid = store_->activeAccountDSID().value_or(0);
  // Repeated notifications for the same account end here and keep the cached pages.
  if (dsid == activeStoreAccountDSID_) return;
  activeStoreAccountDSID_ = dsid;
  const auto& prefs = preferences_;
  // Recorded so that the next start compares against this account. Signing out of account 7
  // records 0 and clears the cache.
  prefs->setValue(kVKRadioPreferencesDomain, kVKPreferencesCacheActiveDSIDKey, Value(dsid));
  prefs->synchronize(kVKRadioPreferencesDomain);
  cacheLog()->logDefault("[Caching] Clearing cache for account store change");
  _clearCache();
}

// Works like the account handler, with the subscription status in place of the account number.
void VKStoreRequestCache::_handleSubscriptionStatusDidChangeNotification(const platform::Notification*) {
  if (!serializerQueue_->isCurrent()) {
    auto self = shared_from_this();
    serializerQueue_->async([self] { self->_handleSubscriptionStatusDidChangeNotification(nullptr); });
    return;
  }
  bool subscriber = store_->isMusicSubscriber();
  // Only an actual switch goes further; a renewed report of the same status keeps the cache.
  if (subscriber == isSubscriber_) return;
  isSubscriber_ = subscriber;
  const auto& prefs = preferences_;
  prefs->setValue(kVKRadioPreferencesDomain, kVKPreferencesCacheSubscriberStatusKey, Value(subscriber));
  prefs->synchronize(kVKRadioPreferencesDomain);
  cacheLog()->logDefault("[Caching] Clearing cache for subscription status change");
  _clearCache();
}

// Each wait covers one hop of a save. The first lets queued stores run, which may queue the
// hand-over step behind this wait; the second waits for that step, which queues the write; the
// third waits for the write itself. With one serializer wait fewer, the write might not be queued
// yet. It must not be called on either queue.
void VKStoreRequestCache::waitForPendingWork() {
  serializerQueue_->sync([] {});
  serializerQueue_->sync([] {});
  persistenceQueue_->sync([] {});
}
