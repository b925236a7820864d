#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ecomode/ecomode.h"

namespace platform::ecomode::sim {

struct SimulatedEcoModeShell::State {
  std::mutex mutex;
  bool available = true;
  bool answers = true;
  std::vector<std::string> requests;
};

// The shell of the live SimulatedEcoModeShell, or none.
std::shared_ptr<SimulatedEcoModeShell::State> currentShell();

}  // namespace platform::ecomode::sim
