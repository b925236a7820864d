#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/dispatch/queue.h"
#include "platform/runtime/date.h"
#include "platform/runtime/error.h"
#include "platform/runtime/value.h"

namespace platform::store {

// Posted on the default notification centre when the music subscription changes.
inline constexpr const char* kSubscriptionStatusDidChangeNotification = "MusicSubscriptionStatusDidChangeNotification";

struct SubscriptionStatus {
  int64_t statusType = 0;                 // 1: active subscription
  int64_t carrierBundlingStatusType = 0;  // 1 or 2: subscribed through a carrier bundle
  std::optional<Date> expirationDate;
  uint64_t capabilities = 0;
};

// The shared subscription-status controller.
class StoreSubscriptionServices {
 public:
  virtual ~StoreSubscriptionServices() = default;
  virtual bool isMusicSubscriber() = 0;
  using StatusCompletion = std::function<void(std::optional<SubscriptionStatus>, ErrorRef)>;
  virtual void getSubscriptionStatus(DispatchQueueRef queue, StatusCompletion completion) = 0;
  virtual void removeSubscriptionStatusDefaultsForAccountID(const Value* accountID) = 0;
};

}  // namespace platform::store
