#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/runtime/data.h"
#include "platform/runtime/error.h"
#include "platform/runtime/value.h"
#include "platform/store/signed_request.h"
#include "platform/store/subscription.h"

namespace platform::store {

// The store's model-request errors; only these codes are the app's concern.
inline constexpr const char* kErrorDomain = "com.orvix.platform.store.ModelRequest";
inline constexpr int64_t kErrorResponseNotDictionary = 111;
inline constexpr int64_t kErrorBagKeyMissing = 124;
inline constexpr int64_t kErrorMissingURL = 137;
// Failures of the load itself.
inline constexpr const char* kLoadErrorDomain = "com.orvix.platform.store.Load";
inline constexpr int64_t kLoadErrorNotConnected = 1;
inline constexpr int64_t kLoadErrorHTTP = 2;
inline constexpr int64_t kLoadErrorNoURL = 3;

// Posted on the default notification centre.
inline constexpr const char* kAccountStoreDidChangeNotification = "AccountStoreDidChangeNotification";
// System-wide: the cloud library's recently played items changed.
inline constexpr const char* kRecentlyPlayedDidChangeNotification = "com.orvix.cloudlibrary.recentlyPlayedDidChange";

// The store as the app sees it: accounts, subscription, the URL bag and signed requests.
// The default backend has no account and no network; a simulation scripts the server.
class StoreServices {
 public:
  virtual ~StoreServices() = default;
  virtual uint64_t activeStoreAccountDSID() = 0;  // 0: no active store account
  virtual bool isMusicSubscriber() = 0;
  virtual uint64_t cloudLibraryAccountID() = 0;
  virtual uint64_t cloudMusicLibraryAccountID() = 0;
  // Each completion runs once, on the queue given, never inside the call.
  virtual void loadBag(DispatchQueueRef queue, std::function<void(Value bag, ErrorRef error)> completion) = 0;
  virtual void performSignedRequest(const URLRequest& request, DispatchQueueRef queue,
                                    std::function<void(std::optional<Data> body, ErrorRef error)> completion) = 0;
};

std::shared_ptr<StoreServices> storeServices();
namespace detail {
std::shared_ptr<StoreServices> installStoreServices(std::shared_ptr<StoreServices> services);
}

}  // namespace platform::store
