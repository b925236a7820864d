#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/runtime/data.h"
#include "platform/runtime/error.h"
#include "platform/runtime/slot.h"
#include "platform/runtime/value.h"
#include "platform/store/account.h"
#include "platform/store/bag.h"
#include "platform/store/cookies.h"
#include "platform/store/library.h"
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
// Failures of the media clients' services (item lookup, a response that is not an object).
inline constexpr const char* kMediaClientErrorDomain = "com.orvix.storeservices";
inline constexpr int64_t kErrorNoResponse = 404;

// Posted on the default notification centre.
inline constexpr const char* kAccountStoreDidChangeNotification = "AccountStoreDidChangeNotification";
// System-wide: the cloud library's recently played items changed.
inline constexpr const char* kRecentlyPlayedDidChangeNotification = "com.orvix.cloudlibrary.recentlyPlayedDidChange";

// The store and its services as every client sees them. Every completion runs once, on
// the queue the caller names, never inside the call. The default backend is a host
// without a store server: no account, no subscription, no bag, no network (every request
// fails as if the store could not be reached), logouts and resets with nothing to do,
// settings from the store's preference domain. sim::SimulatedStore replaces it while it
// lives.
class StoreServices : public StoreAccountServices,
                      public StoreBagServices,
                      public StoreRequestServices,
                      public StoreSubscriptionServices,
                      public StoreCookieServices,
                      public StoreLibraryServices, public SlotAccessors<StoreServices> {
 public:
  using ErrorCompletion = std::function<void(ErrorRef)>;
  ~StoreServices() override = default;
  // Installs the services (nullptr: the default backend again); returns those it replaces.
  static platform::Slot<StoreServices>& slot();
};
using StoreServicesRef = std::shared_ptr<StoreServices>;

}  // namespace platform::store
