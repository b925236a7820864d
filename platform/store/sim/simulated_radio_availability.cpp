/*
 * Simulates radio availability by overriding the controller factory for as long as the simulation
 * object lives. Controllers made by that factory share one Backend, so a script change also
 * reaches controllers already handed out, and the counters add up across them. Script, counters
 * and cached answer are read and written under the Backend mutex, while fetch answers are
 * delivered through the queue the caller passes.
 */
#include "platform/store/sim/simulated_radio_availability.h"

#include <mutex>

#include "platform/dispatch/queue.h"
#include "platform/runtime/locked.h"
#include "platform/time/clock.h"

namespace platform::store::sim {

class SimulatedRadioAvailability::Backend final : public std::enable_shared_from_this<Backend> {
 public:
  class Controller final : public RadioAvailabilityController {
   public:
    explicit Controller(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}
    bool hasLoadedRadioAvailability() override {
      std::lock_guard lock(backend_->mutex);
      return backend_->loaded.has_value();
    }
    bool isRadioAvailable() override {
      std::lock_guard lock(backend_->mutex);
      // Not loaded also reads as false, so a caller needs hasLoadedRadioAvailability() to tell
      // "unavailable" from "not known yet".
      return backend_->loaded.value_or(false);
    }
    void fetchRadioAvailability(DispatchQueueRef queue, std::function<void(bool, const ErrorRef&)> completion) override {
      Fetch f;
      {
        std::lock_guard lock(backend_->mutex);
        ++backend_->fetches;
        // The answer is copied under the lock, so a later setFetchAnswer() changes later fetches
        // but not this one. The fetch is counted even if it has no completion or never answers.
        f = backend_->fetch;
      }
      if (!completion || f.latency < 0) return;
      auto block = [completion, f] { completion(f.available, f.error); };
      if (f.latency > 0) {
        queue->after(Clock::secondsToNanos(f.latency), block);
      } else {
        queue->async(block);
      }
    }

   private:
    std::shared_ptr<Backend> backend_;
  };

  mutable std::mutex mutex;
  std::optional<bool> loaded;
  Fetch fetch;
  bool present = true;
  size_t made = 0;
  size_t fetches = 0;
};

SimulatedRadioAvailability::SimulatedRadioAvailability() : backend_(std::make_shared<Backend>()) {
  // Weak, so a copy of the factory kept past this object makes controllers only while an earlier
  // controller still holds the Backend.
  std::weak_ptr<Backend> weak = backend_;
  auto factory = std::make_shared<RadioAvailabilityController::Factory>(
      [weak]() -> std::shared_ptr<RadioAvailabilityController> {
        auto backend = weak.lock();
        if (!backend) return nullptr;
        {
          std::lock_guard lock(backend->mutex);
          if (!backend->present) return nullptr;
          // Counted after the presence check, so refused requests do not show up in
          // controllersMade().
          ++backend->made;
        }
        return std::make_shared<Backend::Controller>(backend);
      });
  override_ = std::make_unique<platform::Slot<RadioAvailabilityController::Factory>::Override>(
      RadioAvailabilityController::slot(), std::move(factory));
}

// Ends the override while backend_ still exists, so the factory leaves the slot before its Backend
// can go.
SimulatedRadioAvailability::~SimulatedRadioAvailability() { override_.reset(); }

void SimulatedRadioAvailability::setLoadedRadioAvailability(std::optional<bool> available) {
  setLocked(*backend_, &Backend::loaded, available);
}
void SimulatedRadioAvailability::setFetchAnswer(Fetch fetch) {
  setLocked(*backend_, &Backend::fetch, std::move(fetch));
}
void SimulatedRadioAvailability::setRadioServicePresent(bool present) {
  setLocked(*backend_, &Backend::present, present);
}
size_t SimulatedRadioAvailability::controllersMade() const { return readLocked(*backend_, &Backend::made); }
size_t SimulatedRadioAvailability::fetchCount() const { return readLocked(*backend_, &Backend::fetches); }

}  // namespace platform::store::sim
