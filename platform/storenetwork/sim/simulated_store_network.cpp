/*
 * Puts a scripted network and radio service in place of the installed ones while a
 * SimulatedStoreNetwork lives. The setters write the script into a shared Backend, from which the
 * observer calls and the controllers read it. Controllers come from an installed factory and share
 * ownership of the Backend, so one that outlives the simulation still answers.
 */
#include "platform/storenetwork/sim/simulated_store_network.h"

#include <mutex>

#include "platform/dispatch/queue.h"
#include "platform/time/clock.h"

namespace platform::storenetwork::sim {

class SimulatedStoreNetwork::Backend final : public NetworkObserver,
                                             public std::enable_shared_from_this<Backend> {
 public:
  int32_t networkType() override {
    std::lock_guard lock(mutex);
    return type;
  }
  bool isCellularNetworkType(int32_t t) override {
    // Both ends of the range count as cellular. No state is read, so no lock is needed.
    return t >= NetworkType::kCellularFirst && t <= NetworkType::kCellularLast;
  }
  bool isMusicCellularStreamingAllowed() override {
    std::lock_guard lock(mutex);
    return cellularAllowed;
  }

  class Controller final : public RadioAvailabilityController {
   public:
    explicit Controller(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}
    bool hasLoadedRadioAvailability() override {
      std::lock_guard lock(backend_->mutex);
      return backend_->loaded.has_value();
    }
    bool isRadioAvailable() override {
      std::lock_guard lock(backend_->mutex);
      // Not loaded yet also reads as unavailable; hasLoadedRadioAvailability() tells the two
      // apart.
      return backend_->loaded.value_or(false);
    }
    void fetchRadioAvailability(std::function<void(bool, const ErrorRef&)> completion) override {
      Fetch f;
      {
        std::lock_guard lock(backend_->mutex);
        ++backend_->fetches;
        // Copied under the lock, so a later setFetchAnswer() does not alter a fetch already under
        // way.
        f = backend_->fetch;
      }
      // The fetch has been counted by now, even if it is never answered. A negative latency means
      // that the completion never runs.
      if (!completion || f.latency < 0) return;
      // Captures copies and not the controller, which may be gone when the block runs.
      auto block = [completion, f] { completion(f.available, f.error); };
      if (f.latency > 0) {
        DispatchQueue::global(0)->after(Clock::secondsToNanos(f.latency), block);
      } else {
        // Zero latency still goes through the queue, so the completion is not called from within
        // this function.
        DispatchQueue::global(0)->async(block);
      }
    }

   private:
    std::shared_ptr<Backend> backend_;
  };

  // Guards the fields below, which tests set while queues may be reading them.
  mutable std::mutex mutex;
  int32_t type = NetworkType::kNone;
  bool cellularAllowed = true;
  std::optional<bool> loaded;
  Fetch fetch;
  bool present = true;
  size_t made = 0;
  size_t fetches = 0;
};

SimulatedStoreNetwork::SimulatedStoreNetwork()
    : backend_(std::make_shared<Backend>()), previousObserver_(NetworkObserver::install(backend_)) {
  // The factory holds the backend weakly, so leaving it installed somewhere does not keep the
  // backend alive.
  std::weak_ptr<Backend> weak = backend_;
  previousFactory_ = RadioAvailabilityController::install(
      [weak]() -> std::shared_ptr<RadioAvailabilityController> {
        auto backend = weak.lock();
        if (!backend) return nullptr;
        {
          std::lock_guard lock(backend->mutex);
          // An absent service yields no controller and leaves the count unchanged.
          if (!backend->present) return nullptr;
          ++backend->made;
        }
        return std::make_shared<Backend::Controller>(backend);
      });
}

SimulatedStoreNetwork::~SimulatedStoreNetwork() {
  // Puts back what the constructor found, so nested simulations must be destroyed in reverse order
  // of creation.
  NetworkObserver::install(std::move(previousObserver_));
  RadioAvailabilityController::install(std::move(previousFactory_));
}

void SimulatedStoreNetwork::setNetworkType(int32_t type) {
  std::lock_guard lock(backend_->mutex);
  backend_->type = type;
}
void SimulatedStoreNetwork::setCellularStreamingAllowed(bool allowed) {
  std::lock_guard lock(backend_->mutex);
  backend_->cellularAllowed = allowed;
}
// nullopt returns the service to the state where nothing has been loaded.
void SimulatedStoreNetwork::setLoadedRadioAvailability(std::optional<bool> available) {
  std::lock_guard lock(backend_->mutex);
  backend_->loaded = available;
}
void SimulatedStoreNetwork::setFetchAnswer(Fetch fetch) {
  std::lock_guard lock(backend_->mutex);
  backend_->fetch = std::move(fetch);
}
void SimulatedStoreNetwork::setRadioServicePresent(bool present) {
  std::lock_guard lock(backend_->mutex);
  backend_->present = present;
}
size_t SimulatedStoreNetwork::controllersMade() const {
  std::lock_guard lock(backend_->mutex);
  return backend_->made;
}
size_t SimulatedStoreNetwork::fetchCount() const {
  std::lock_guard lock(backend_->mutex);
  return backend_->fetches;
}

}  // namespace platform::storenetwork::sim
