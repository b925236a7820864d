#pragma once

// The network observer the assistant asks before it streams: which network is up and
// whether music may stream over cellular. It is bound at first use; shared() gives nullptr
// when the service is not there, which callers treat as "not available".

#include <cstdint>
#include <memory>

#include "platform/runtime/slot.h"

namespace platform::networkmonitor {

// Network types the observer reports.
namespace NetworkType {
inline constexpr int32_t kNone = 0;
inline constexpr int32_t kCellularFirst = 1;  // 1..999: cellular of some generation
inline constexpr int32_t kCellularLast = 999;
inline constexpr int32_t kWirelessLAN = 1000;
inline constexpr int32_t kWired = 2000;
}  // namespace NetworkType

class NetworkObserver : public SlotAccessors<NetworkObserver> {
 public:
  virtual ~NetworkObserver() = default;
  virtual int32_t networkType() = 0;
  virtual bool isCellularNetworkType(int32_t type) = 0;
  virtual bool isMusicCellularStreamingAllowed() = 0;
  static platform::Slot<NetworkObserver>& slot();
};

}  // namespace platform::networkmonitor
