#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/notificationcenter/notification_center.h"
#include "platform/prefs/preferences.h"
#include "platform/runtime/slot.h"
#include "platform/runtime/value.h"
#include "platform/store/store.h"

class VKStoreModelRadioRequest;

inline constexpr const char* kVKRadioPreferencesDomain = "com.orvix.VeskRadio";
inline constexpr const char* kVKPreferencesCacheActiveDSIDKey = "VKPreferencesCacheActiveDSIDKey";
inline constexpr const char* kVKPreferencesCacheSubscriberStatusKey = "VKPreferencesCacheSubsciberStatus";
inline constexpr const char* kVKCacheFileName = "VKURLCache";
// Where the app's documents live; the default is the watch's.
inline constexpr const char* kVKDocumentsDirectoryVariable = "VESK_RADIO_DOCUMENTS_DIR";
inline constexpr const char* kVKDefaultDocumentsDirectory = "/var/mobile/Documents";
// The platform's shared-caches directory, movable for tests and unprivileged runs.
inline constexpr const char* kVKSharedCachesDirectoryVariable = "VESK_SHARED_CACHES_DIR";
inline constexpr const char* kVKDefaultSharedCachesDirectory = "/var/mobile/Library/Caches/sharedCaches";

// The last decoded store page of each request kind, in memory and mirrored to one JSON file.
// Wiped when the store account or the subscriber state changes. Safe from any thread.
class VKStoreRequestCache : public std::enable_shared_from_this<VKStoreRequestCache> {
 public:
  // The process's cache, which the program's entry makes; none made stops the process.
  static std::shared_ptr<VKStoreRequestCache> sharedCache();
  // Puts the process's cache in force (nullptr: none); tests install theirs.
  static void setSharedCache(std::shared_ptr<VKStoreRequestCache> cache);
  // Built and started; the documents directory defaults to the setting above.
  static std::shared_ptr<VKStoreRequestCache> create(std::shared_ptr<platform::store::StoreServices> store,
                                                     std::shared_ptr<platform::PreferencesStore> preferences,
                                                     std::shared_ptr<platform::NotificationCenter> notificationCenter,
                                                     std::optional<std::string> documentsDirectory = std::nullopt);
  ~VKStoreRequestCache();

  static std::string demoCacheLocation();
  std::string cacheFilePath() const;

  void storeResponse_forRequest(std::optional<platform::Value> page, const VKStoreModelRadioRequest* request);
  std::optional<platform::Value> cachedResponseForRequest(const VKStoreModelRadioRequest* request);
  void didReceiveLowMemoryWarningNotification(const platform::Notification* notification);

  static std::optional<std::string> _requestStringForStoreRequest(const VKStoreModelRadioRequest& request);

  // Tests: waits until queued stores, wipes and file writes are done.
  void waitForPendingWork();
  int persistenceRuns() const { return persistenceRuns_; }

 private:
  VKStoreRequestCache(std::shared_ptr<platform::store::StoreServices> store,
                      std::shared_ptr<platform::PreferencesStore> preferences,
                      std::shared_ptr<platform::NotificationCenter> notificationCenter, std::string documentsDirectory);
  static platform::Slot<VKStoreRequestCache>& slot();
  void start();
  platform::Value::Dictionary& inMemoryCache();
  void _createDiskCacheIfNecessary();
  void _persistCacheToDisk();
  void _clearCache();
  void _clearInMemoryCache();
  void signalPersistence();
  uint64_t _activeStoreDSIDFromPreferences();
  bool _isSubscriberFromPreferences();
  void _handleAccountStoreDidChangeNotification(const platform::Notification* notification);
  void _handleSubscriptionStatusDidChangeNotification(const platform::Notification* notification);

  std::shared_ptr<platform::store::StoreServices> store_;
  std::shared_ptr<platform::PreferencesStore> preferences_;
  std::shared_ptr<platform::NotificationCenter> notificationCenter_;
  std::string documentsDirectory_;
  platform::DispatchQueueRef serializerQueue_;
  platform::DispatchQueueRef persistenceQueue_;
  std::atomic<bool> persistencePending_{false};
  std::atomic<int> persistenceRuns_{0};
  // Serializer queue only.
  std::optional<platform::Value::Dictionary> inMemoryCache_;
  uint64_t activeStoreAccountDSID_ = 0;
  bool isSubscriber_ = false;
  std::vector<platform::NotificationCenter::ObserverTokenRef> observers_;
};
