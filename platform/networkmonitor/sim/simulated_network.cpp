/*
 * Scripts the network for a test by holding an observer with settable answers and by driving the
 * shared reachability monitor. That monitor outlives the object, so it is set online at both ends,
 * and a test that finishes offline does not affect the next.
 */
#include "platform/networkmonitor/sim/simulated_network.h"

#include <mutex>

namespace platform::networkmonitor::sim {

class SimulatedNetwork::Observer final : public NetworkObserver {
 public:
  int32_t networkType() override {
    std::lock_guard lock(mutex);
    return type;
  }
  bool isCellularNetworkType(int32_t t) override {
    // Both ends count: 1 and 999 are cellular, while 0 (none) and 1000 (wireless LAN) are not.
    return t >= NetworkType::kCellularFirst && t <= NetworkType::kCellularLast;
  }
  bool isMusicCellularStreamingAllowed() override {
    std::lock_guard lock(mutex);
    return cellularAllowed;
  }

  std::mutex mutex;
  int32_t type = NetworkType::kNone;
  bool cellularAllowed = true;
};

SimulatedNetwork::SimulatedNetwork() : observer_(std::make_shared<Observer>()) {
  EnvironmentMonitor::shared().setRemoteServerLikelyReachable(true);
}

SimulatedNetwork::~SimulatedNetwork() { EnvironmentMonitor::shared().setRemoteServerLikelyReachable(true); }

void SimulatedNetwork::setNetworkType(int32_t type) { observer_.set(&Observer::type, type); }

void SimulatedNetwork::setCellularStreamingAllowed(bool allowed) { observer_.set(&Observer::cellularAllowed, allowed); }

}  // namespace platform::networkmonitor::sim
