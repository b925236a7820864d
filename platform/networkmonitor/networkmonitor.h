#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/dispatch/queue.h"

namespace platform::networkmonitor {

class EnvironmentMonitor;

class EnvironmentMonitorObserver {
 public:
  virtual ~EnvironmentMonitorObserver() = default;
  // Called on a queue of the monitor's own, never inside the call that changed the answer.
  virtual void environmentMonitorDidChangeNetworkReachability(EnvironmentMonitor& monitor) = 0;
};

// Whether the store's remote server is likely reachable, with change reports. Observers are
// held weakly. The default backend is a host that is always online.
class EnvironmentMonitor {
 public:
  static EnvironmentMonitor& shared();

  bool isRemoteServerLikelyReachable() const;
  void registerObserver(const std::shared_ptr<EnvironmentMonitorObserver>& observer);
  void unregisterObserver(const EnvironmentMonitorObserver* observer);
  size_t observerCount() const;

  // Used by the simulation: changes the answer and tells every observer once.
  void setRemoteServerLikelyReachable(bool reachable);

 private:
  EnvironmentMonitor();
  mutable std::mutex mutex_;
  bool reachable_ = true;
  std::vector<std::weak_ptr<EnvironmentMonitorObserver>> observers_;
  DispatchQueueRef queue_;
};

}  // namespace platform::networkmonitor
