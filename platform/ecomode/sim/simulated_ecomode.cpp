/*
 * Keeps the state of the simulated shell in force in one process-wide slot. Constructing a shell
 * installs its state, destroying it clears the slot, and currentShell() hands out a shared
 * reference, so clients can outlive the shell.
 */
#include <mutex>

#include "platform/ecomode/ecomode.h"
#include "platform/ecomode/sim/state.h"
#include "platform/runtime/locked.h"

namespace platform::ecomode::sim {

namespace {
std::mutex gMutex;
// Callers hold gMutex while they use the returned reference.
std::shared_ptr<SimulatedEcoModeShell::State>& installed() {
  static std::shared_ptr<SimulatedEcoModeShell::State> state;
  return state;
}
}  // namespace

std::shared_ptr<SimulatedEcoModeShell::State> currentShell() {
  std::lock_guard lock(gMutex);
  return installed();
}

SimulatedEcoModeShell::SimulatedEcoModeShell() : state_(std::make_shared<State>()) {
  std::lock_guard lock(gMutex);
  installed() = state_;
}

SimulatedEcoModeShell::~SimulatedEcoModeShell() {
  std::lock_guard lock(gMutex);
  // A shell built later may have taken the slot; its state must stay installed.
  if (installed() == state_) installed().reset();
}

void SimulatedEcoModeShell::setAvailable(bool available) { setLocked(*state_, &State::available, available); }

void SimulatedEcoModeShell::setAnswers(bool answers) { setLocked(*state_, &State::answers, answers); }

std::vector<std::string> SimulatedEcoModeShell::requests() const {
  return readLocked(*state_, &State::requests);
}

}  // namespace platform::ecomode::sim
