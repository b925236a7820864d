#pragma once

// Store services the assistant asks before it streams: the store's network observer
// (which network is up, whether music may stream over cellular) and the radio
// availability controller. Both are bound at first use; shared() gives nullptr when the
// service is not there, which callers treat as "not available".

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/runtime/error.h"

namespace platform::storenetwork {

// Network types the observer reports.
namespace NetworkType {
inline constexpr int32_t kNone = 0;
inline constexpr int32_t kCellularFirst = 1;  // 1..999: cellular of some generation
inline constexpr int32_t kCellularLast = 999;
inline constexpr int32_t kWirelessLAN = 1000;
inline constexpr int32_t kWired = 2000;
}  // namespace NetworkType

class NetworkObserver {
 public:
  virtual ~NetworkObserver() = default;
  virtual int32_t networkType() = 0;
  virtual bool isCellularNetworkType(int32_t type) = 0;
  virtual bool isMusicCellularStreamingAllowed() = 0;
  static std::shared_ptr<NetworkObserver> shared();
  static std::shared_ptr<NetworkObserver> install(std::shared_ptr<NetworkObserver> observer);
};

class RadioAvailabilityController {
 public:
  virtual ~RadioAvailabilityController() = default;
  virtual bool hasLoadedRadioAvailability() = 0;
  virtual bool isRadioAvailable() = 0;
  // The answer comes on another thread.
  virtual void fetchRadioAvailability(std::function<void(bool available, const ErrorRef& error)> completion) = 0;
  // A new controller; nullptr when the service is not there.
  static std::shared_ptr<RadioAvailabilityController> create();
  using Factory = std::function<std::shared_ptr<RadioAvailabilityController>()>;
  static Factory install(Factory factory);
};

}  // namespace platform::storenetwork
