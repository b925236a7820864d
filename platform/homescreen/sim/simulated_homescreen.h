#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/homescreen/homescreen.h"
#include "platform/runtime/slot.h"

namespace platform::homescreen::sim {

// A scriptable home screen: while it lives it is the shared services. It records every
// handle made and every call in order ("activate", "terminate"), keeps whether the
// migration app is shown, and completes terminations asynchronously on its own delivery
// queue, or, while terminations are held, only when the test releases them.
class SimulatedHomeScreen {
 public:
  SimulatedHomeScreen();

  size_t appsMade() const;
  std::vector<std::string> calls() const;
  bool migrationAppShown() const;

  void setHoldTerminations(bool hold);
  size_t pendingTerminations() const;
  // Completes the held terminations, in order, asynchronously.
  void releaseTerminations();

  class Backend;

 private:
  platform::InstalledBackend<HomeScreenServices, Backend> backend_;
};

}  // namespace platform::homescreen::sim
