#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/system/system.h"

namespace platform::system::sim {

// A simulated device for tests: while an instance lives it answers every system query
// of the process. It starts booted, with a readable boot time and every flag off.
// reboot() moves to a new boot: a new boot time, and every reboot observer (other
// facilities' simulations, such as the key bag) is told.
class SimulatedSystem {
 public:
  SimulatedSystem();
  ~SimulatedSystem();
  SimulatedSystem(const SimulatedSystem&) = delete;
  SimulatedSystem& operator=(const SimulatedSystem&) = delete;

  static SimulatedSystem* current();

  void reboot();
  // While unreadable, kernelBootTime() answers nullopt.
  void setBootTimeReadable(bool readable);
  void setBootTime(KernelBootTime bootTime);
  KernelBootTime bootTime() const;
  int bootCount() const;

  void setInternalInstall(bool on);
  void setAutomated(bool on);
  void setDemoModeEnabled(bool on);

  // Observers of simulated reboots, called on the rebooting thread, in order.
  using RebootObserver = std::function<void()>;
  static uint64_t addRebootObserver(RebootObserver observer);
  static void removeRebootObserver(uint64_t token);

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<Slot<SystemFacts>::Override> override_;
  SimulatedSystem* previousCurrent_ = nullptr;
};

}  // namespace platform::system::sim
