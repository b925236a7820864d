#include "platform/store/radio_availability.h"

#include <mutex>

namespace platform::store {

namespace {
std::mutex& slotMutex() {
  static auto* m = new std::mutex();
  return *m;
}
RadioAvailabilityController::Factory& factorySlot() {
  static auto* f = new RadioAvailabilityController::Factory();
  return *f;
}
}  // namespace

std::shared_ptr<RadioAvailabilityController> RadioAvailabilityController::create() {
  RadioAvailabilityController::Factory factory;
  {
    std::lock_guard lock(slotMutex());
    factory = factorySlot();
  }
  return factory ? factory() : nullptr;
}

RadioAvailabilityController::Factory RadioAvailabilityController::install(Factory factory) {
  std::lock_guard lock(slotMutex());
  auto previous = std::move(factorySlot());
  factorySlot() = std::move(factory);
  return previous;
}

}  // namespace platform::store
