/*
 * Holds the one slot for the network observer, created without a default backend.
 */
#include "platform/networkmonitor/network_observer.h"

namespace platform::networkmonitor {

platform::Slot<NetworkObserver>& NetworkObserver::slot() {
  static platform::Slot<NetworkObserver> slot("NetworkObserver", nullptr);
  return slot;
}

}  // namespace platform::networkmonitor
