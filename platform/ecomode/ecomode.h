#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"

// The client of the watch shell's eco mode (the low-power mode and the settings it keeps
// across restarts).
namespace platform::ecomode {

class EcoModeClient {
 public:
  virtual ~EcoModeClient() = default;

  // A new client of the shell in force, or none when no shell can be reached (the
  // default on this host, which has no watch shell).
  static std::shared_ptr<EcoModeClient> create();

  // Erases the eco-mode settings; the completion runs once, on `queue`.
  virtual void eraseSettings(DispatchQueueRef queue, std::function<void()> completion) = 0;
};

namespace sim {

// While it lives, EcoModeClient::create() makes clients of this simulated shell, which
// records what it was asked.
class SimulatedEcoModeShell {
 public:
  SimulatedEcoModeShell();
  ~SimulatedEcoModeShell();
  SimulatedEcoModeShell(const SimulatedEcoModeShell&) = delete;
  SimulatedEcoModeShell& operator=(const SimulatedEcoModeShell&) = delete;

  // When unavailable, create() answers none.
  void setAvailable(bool available);
  // When off, erase requests are recorded but never answered.
  void setAnswers(bool answers);
  // "create", "eraseSettings".
  std::vector<std::string> requests() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace sim
}  // namespace platform::ecomode
