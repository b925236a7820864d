#pragma once

#include <cstddef>
#include <memory>

#include "platform/pairedsync/pairedsync.h"
#include "platform/runtime/slot.h"

namespace platform::pairedsync::sim {

// A scriptable paired-sync service: while it lives it is the shared observer. Each
// setState() reaches every delegate asynchronously, on the simulation's own delivery
// queue (not the delegate's), as the real service's callbacks do.
class SimulatedPairedSync {
 public:
  explicit SimulatedPairedSync(SessionState initial = {});

  void setState(SessionState state);
  SessionState state() const;
  size_t observerCount() const;

  class Backend;

 private:
  platform::InstalledBackend<SessionStateObserver, Backend> backend_;
};

}  // namespace platform::pairedsync::sim
