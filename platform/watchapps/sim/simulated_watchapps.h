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
  ~SimulatedWatchApplicationManager();
  SimulatedWatchApplicationManager(const SimulatedWatchApplicationManager&) = delete;
  SimulatedWatchApplicationManager& operator=(const SimulatedWatchApplicationManager&) = delete;

  void setRemovalError(ErrorRef error);
  size_t removalRequestCount() const;
  // The queue completions run on.
  DispatchQueueRef queue() const;

  class Backend;

 private:
  std::shared_ptr<Backend> backend_;
  std::unique_ptr<platform::Slot<WatchApplicationManager>::Override> override_;
};

}  // namespace platform::watchapps::sim
