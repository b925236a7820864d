#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/applicationstate/applicationstate.h"
#include "platform/runtime/slot.h"

namespace platform::applicationstate::sim {

// Scripted applications: while it lives it is the shared service. Answers come later, on
// the queue the caller named; every query is recorded.
class SimulatedApplicationState {
 public:
  SimulatedApplicationState();

  // nullopt: not running.
  void setApplication(const std::string& bundleIdentifier, std::optional<ApplicationInfo> info);
  std::vector<std::string> queries() const;

  class Backend;

 private:
  platform::InstalledBackend<ApplicationStateService, Backend> backend_;
};

}  // namespace platform::applicationstate::sim
