#pragma once

#include <memory>

#include "platform/watchapps/watchapps.h"
#include "platform/runtime/slot.h"

namespace platform::watchapps::sim {

// A scripted application manager: while it lives it is the shared connection. Every
// removal request is counted; its completion comes later on the simulation's own queue,
// with the scripted error (none by default).
class SimulatedWatchApplicationManager {
 public:
  SimulatedWatchApplicationManager();

  void setRemovalError(ErrorRef error);
  size_t removalRequestCount() const;
  // The queue completions run on.
  DispatchQueueRef queue() const;

  class Backend;

 private:
  platform::InstalledBackend<WatchApplicationManager, Backend> backend_;
};

}  // namespace platform::watchapps::sim
