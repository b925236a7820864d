#pragma once

#include <cstdint>
#include <memory>

#include "platform/networkmonitor/network_observer.h"
#include "platform/networkmonitor/networkmonitor.h"

namespace platform::networkmonitor::sim {

// Scripts the network for a test: the remote server's reachability (online at the start,
// and the host is put back online when it ends) and, while it lives, the network observer:
// no network at the start, cellular streaming allowed.
class SimulatedNetwork {
 public:
  SimulatedNetwork();
  ~SimulatedNetwork();

  void setReachable(bool reachable) { EnvironmentMonitor::shared().setRemoteServerLikelyReachable(reachable); }
  void setNetworkType(int32_t type);
  void setCellularStreamingAllowed(bool allowed);

  class Observer;

 private:
  platform::InstalledBackend<NetworkObserver, Observer> observer_;
};

}  // namespace platform::networkmonitor::sim
