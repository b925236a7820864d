#pragma once

#include <cstdint>
#include <optional>

#include "platform/runtime/date.h"

namespace platform::store {

// Posted on the default notification centre when the music subscription changes.
inline constexpr const char* kSubscriptionStatusDidChangeNotification = "MusicSubscriptionStatusDidChangeNotification";

struct SubscriptionStatus {
  int64_t statusType = 0;                 // 1: active subscription
  int64_t carrierBundlingStatusType = 0;  // 1 or 2: subscribed through a carrier bundle
  std::optional<Date> expirationDate;
  uint64_t capabilities = 0;
};

}  // namespace platform::store
