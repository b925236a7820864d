#pragma once

#include "platform/networkmonitor/networkmonitor.h"

namespace platform::sim {

// Scripts the network for a test: starts online and puts the host back online when it ends.
class SimulatedNetwork {
 public:
  SimulatedNetwork() { EnvironmentMonitor::shared().setRemoteServerLikelyReachable(true); }
  ~SimulatedNetwork() { EnvironmentMonitor::shared().setRemoteServerLikelyReachable(true); }
  SimulatedNetwork(const SimulatedNetwork&) = delete;
  SimulatedNetwork& operator=(const SimulatedNetwork&) = delete;

  void setReachable(bool reachable) { EnvironmentMonitor::shared().setRemoteServerLikelyReachable(reachable); }
};

}  // namespace platform::sim
