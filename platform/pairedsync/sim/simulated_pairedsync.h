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
  ~SimulatedPairedSync();
  SimulatedPairedSync(const SimulatedPairedSync&) = delete;
  SimulatedPairedSync& operator=(const SimulatedPairedSync&) = delete;

  void setState(SessionState state);
  SessionState state() const;
  size_t observerCount() const;

  class Backend;

 private:
  std::shared_ptr<Backend> backend_;
  std::unique_ptr<platform::Slot<SessionStateObserver>::Override> override_;
};

}  // namespace platform::pairedsync::sim
