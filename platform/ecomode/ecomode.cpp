/*
 * Hands out clients of the simulated shell currently in force. A client shares the shell's state,
 * records each request there under its mutex and, if the shell is set to answer, posts the
 * completion to the caller's queue.
 */
#include "platform/ecomode/ecomode.h"

#include <mutex>

#include "platform/ecomode/sim/state.h"

namespace platform::ecomode {

namespace {

class SimulatedClient final : public EcoModeClient {
 public:
  explicit SimulatedClient(std::shared_ptr<sim::SimulatedEcoModeShell::State> state) : state_(std::move(state)) {}
  void eraseSettings(DispatchQueueRef queue, std::function<void()> completion) override {
    bool answers;
    {
      std::lock_guard lock(state_->mutex);
      state_->requests.push_back("eraseSettings");
      answers = state_->answers;
    }
    // Posted after the lock is released; with a null queue or an empty completion the request is
    // only recorded.
    if (answers && queue && completion) queue->async(std::move(completion));
  }

 private:
  std::shared_ptr<sim::SimulatedEcoModeShell::State> state_;
};

}  // namespace

std::shared_ptr<EcoModeClient> EcoModeClient::create() {
  auto state = sim::currentShell();
  if (!state) return nullptr;
  std::lock_guard lock(state->mutex);
  // Recorded before the availability check, so a refused attempt shows up in the requests too.
  state->requests.push_back("create");
  if (!state->available) return nullptr;
  return std::make_shared<SimulatedClient>(state);
}

}  // namespace platform::ecomode
