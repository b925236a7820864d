#include "platform/networkmonitor/network_observer.h"

namespace platform::networkmonitor {

platform::Slot<NetworkObserver>& NetworkObserver::slot() {
  static platform::Slot<NetworkObserver> slot("NetworkObserver", nullptr);
  return slot;
}

std::shared_ptr<NetworkObserver> NetworkObserver::shared() { return slot().get(); }

std::shared_ptr<NetworkObserver> NetworkObserver::install(std::shared_ptr<NetworkObserver> observer) {
  return slot().install(std::move(observer));
}

}  // namespace platform::networkmonitor
